// The main page's stylesheet as the tests read it: its top-level blocks and the tokens of each
// palette, so that a test compares what the page shows with the stylesheet rather than with
// colours copied by hand. Used by the page tests and by the desktop tests (plain Node).
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

export const stylesheetPath = fileURLToPath(new URL('../../src/theme/styles.css', import.meta.url))

/** The stylesheet's text without its comments. */
export const stylesheet = readFileSync(stylesheetPath, 'utf8').replace(/\/\*[\s\S]*?\*\//g, '')

/** Top-level rules as {prelude, selectors, body}; at-rules keep their whole inner text as body. */
export function topLevelRules(text) {
  const rules = []
  let depth = 0
  let start = 0
  let open = -1
  for (let i = 0; i < text.length; i += 1) {
    if (text[i] === '{') {
      if (depth === 0) open = i
      depth += 1
    } else if (text[i] === '}') {
      depth -= 1
      if (depth === 0) {
        const prelude = text.slice(start, open).trim()
        rules.push({ prelude, selectors: prelude.split(',').map((s) => s.trim()), body: text.slice(open + 1, i) })
        start = i + 1
      }
    }
  }
  return rules
}

/** The declarations of a rule's body, by property name. */
export function declarations(body) {
  const map = new Map()
  for (const part of body.split(';')) {
    const colon = part.indexOf(':')
    if (colon > 0) map.set(part.slice(0, colon).trim(), part.slice(colon + 1).trim())
  }
  return map
}

export const rules = topLevelRules(stylesheet)

/** The declarations of the block whose selector list holds `selector`. */
export function block(selector) {
  const rule = rules.find((r) => r.selectors.includes(selector))
  if (!rule) throw new Error(`no block for ${selector}`)
  return declarations(rule.body)
}

export const BASE = ':root'
export const SHARED = 'html'
export const themeSelector = (key) => (key === 'red' ? BASE : `:root[data-theme='${key}']`)

/** The tokens a preset theme shows: the base palette and the shared colours under its block. */
export function palette(key) {
  return Object.fromEntries([
    ...block(BASE),
    ...block(SHARED),
    ...(key === 'red' ? [] : block(themeSelector(key))),
  ])
}

/** A hex colour of 3 or 6 digits as the engine reports a computed colour: "rgb(R, G, B)". */
export function rgb(hex) {
  const digits = hex.length === 4 ? [...hex.slice(1)].map((d) => d + d) : [1, 3, 5].map((i) => hex.slice(i, i + 2))
  return `rgb(${digits.map((d) => parseInt(d, 16)).join(', ')})`
}
