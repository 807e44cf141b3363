// @vitest-environment node
// The stylesheet's structure: which palette block sets which tokens, the order of the blocks
// (later blocks win on equal specificity), the text scale on every font size, and that no endless
// animation runs outside the boot screen.
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'

const css = readFileSync(fileURLToPath(new URL('../../src/theme/styles.css', import.meta.url)), 'utf8').replace(
  /\/\*[\s\S]*?\*\//g,
  '',
)

/** Top-level rules as {prelude, body}; at-rules keep their whole inner text as body. */
function topLevelRules(text) {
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
        rules.push({ prelude: text.slice(start, open).trim(), body: text.slice(open + 1, i) })
        start = i + 1
      }
    }
  }
  return rules
}

function declarations(body) {
  const map = new Map()
  for (const part of body.split(';')) {
    const colon = part.indexOf(':')
    if (colon > 0) map.set(part.slice(0, colon).trim(), part.slice(colon + 1).trim())
  }
  return map
}

const rules = topLevelRules(css)
const block = (prelude) => {
  const rule = rules.find((r) => r.prelude === prelude)
  expect(rule, prelude).toBeDefined()
  return declarations(rule.body)
}
const colourTokens = (decls) =>
  [...decls.keys()].filter((n) => n.startsWith('--') && !/^--(z-|ui-font|text-scale)/.test(n))

const BASE = ':root'
const theme = (key) => `:root[data-theme='${key}']`
const platform = (key) => `:root[data-platform='${key}']`

describe('palettes', () => {
  const base = colourTokens(block(BASE))

  it('sets every colour as a hex colour of 3, 6 or 8 digits', () => {
    for (const prelude of [BASE, theme('gold'), theme('ocean'), theme('dark')]) {
      const decls = block(prelude)
      for (const name of colourTokens(decls)) {
        expect(decls.get(name), `${prelude} ${name}`).toMatch(/^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/)
      }
    }
  })

  it('gives gold and dark a value for every token of the base palette', () => {
    expect(base).toHaveLength(49)
    for (const key of ['gold', 'dark']) expect(colourTokens(block(theme(key))).sort()).toEqual([...base].sort())
  })

  it('leaves ocean on the base values for danger, success, scrollbar and glass surface tokens', () => {
    const kept = [
      '--danger',
      '--danger-soft',
      '--success',
      '--success-soft',
      '--scroll-thumb',
      '--scroll-thumb-hover',
      '--surface-glass',
      '--danger-line',
      '--danger-soft-2',
    ]
    expect(colourTokens(block(theme('ocean'))).sort()).toEqual(base.filter((n) => !kept.includes(n)).sort())
  })

  it('draws native controls dark only under dark', () => {
    expect([BASE, theme('gold'), theme('ocean'), theme('dark')].map((p) => block(p).get('color-scheme'))).toEqual([
      'light',
      'light',
      'light',
      'dark',
    ])
  })

  it('keeps the accent tokens of the presets in line with their theme cards', () => {
    expect([BASE, theme('gold'), theme('ocean'), theme('dark')].map((p) => block(p).get('--accent'))).toEqual([
      '#c8102e',
      '#d9a02f',
      '#2f7fb5',
      '#e0b25a',
    ])
  })
})

describe('platforms', () => {
  it.each([
    ['windows', '1.1', 'Microsoft YaHei UI'],
    ['macos', '1', '-apple-system'],
    ['linux', '1.05', 'Noto Sans CJK SC'],
  ])('%s sets only its font stack and scale %s', (key, scale, firstFont) => {
    const decls = block(platform(key))
    expect([...decls.keys()].sort()).toEqual(['--text-scale', '--ui-font'])
    expect(decls.get('--text-scale')).toBe(scale)
    expect(decls.get('--ui-font').split(',')[0].replace(/'/g, '').trim()).toBe(firstFont)
  })

  it('falls back to scale 1 and the base font stack', () => {
    expect(block(BASE).get('--text-scale')).toBe('1')
    expect(block(BASE).get('--ui-font')).toMatch(/^'PingFang SC', 'Microsoft YaHei UI'/)
  })
})

it('orders the blocks base, gold, platforms, ocean, dark, then the rules', () => {
  const order = [
    BASE,
    theme('gold'),
    platform('windows'),
    platform('macos'),
    platform('linux'),
    theme('ocean'),
    theme('dark'),
  ]
  const preludes = rules.map((r) => r.prelude)
  expect(preludes.slice(0, order.length)).toEqual(order)
  // A palette or platform block repeated further down would win over the blocks after it.
  expect(preludes.slice(order.length).filter((p) => order.includes(p))).toEqual([])
})

it('multiplies every font size by the text scale', () => {
  const sizes = [...css.matchAll(/font-size:\s*([^;]+);/g)].map((m) => m[1].trim())
  expect(sizes.length).toBeGreaterThan(0)
  for (const size of sizes) {
    if (size === 'inherit') continue
    expect(size).toMatch(/^calc\(\d+(\.\d+)?px \* var\(--text-scale\)\)$/)
  }
})

describe('motion', () => {
  it('defines the shared animations', () => {
    const names = rules.filter((r) => r.prelude.startsWith('@keyframes')).map((r) => r.prelude.split(/\s+/)[1])
    expect(names.sort()).toEqual(['blink', 'flashIn', 'pulse', 'spin', 'toastIn', 'update-slide'])
  })

  it('runs no endless animation outside the boot screen', () => {
    const endless = rules.filter((r) => /animation[^;]*infinite/.test(r.body)).map((r) => r.prelude)
    expect(endless).toEqual(['.boot-screen .spinner'])
  })

  // Without compositing, an animated size, position or transform lays the page out and repaints
  // the whole scrolling pane on every step; these play with every live message.
  it.each(['blink', 'flashIn', 'pulse'])('%s changes only what repaints in place', (name) => {
    const keyframes = rules.find((r) => r.prelude === `@keyframes ${name}`)
    const properties = new Set()
    for (const frame of topLevelRules(keyframes.body)) {
      for (const property of declarations(frame.body).keys()) properties.add(property)
    }
    expect(properties.size).toBeGreaterThan(0)
    for (const property of properties) {
      expect(['opacity', 'background-color', 'color', 'clip-path']).toContain(property)
    }
  })
})

it('stacks the layers in the fixed order', () => {
  const decls = block(BASE)
  const z = [
    'reminder-pill',
    'inner-layer',
    'header',
    'user-menu',
    'reader',
    'toasts',
    'poster',
    'account',
    'update',
  ].map((name) => Number(decls.get(`--z-${name}`)))
  expect(z).toEqual([15, 20, 30, 40, 50, 60, 70, 85, 200])
})
