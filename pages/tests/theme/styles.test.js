// @vitest-environment node
// The stylesheet's structure: which palette block sets which tokens, that components take their
// colours from the tokens, the order of the blocks (later blocks win on equal specificity), the
// text scale on every font size, the layers' stacking, and that no endless animation runs
// outside the boot screen.
import { readFileSync, readdirSync } from 'node:fs'
import path from 'node:path'
import { describe, expect, it } from 'vitest'
import {
  BASE,
  SHARED,
  block,
  declarations,
  rules,
  stylesheet as css,
  stylesheetPath,
  topLevelRules,
} from './palettes.js'

const colourTokens = (decls) =>
  [...decls.keys()].filter((n) => n.startsWith('--') && !/^--(z-|ui-font|text-scale)/.test(n))

const theme = (key) => `:root[data-theme='${key}']`
const platform = (key) => `:root[data-platform='${key}']`
const PALETTES = [BASE, theme('gold'), theme('ocean'), theme('dark')]
const HEX = /^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/

describe('palettes', () => {
  const base = colourTokens(block(BASE))
  const shared = colourTokens(block(SHARED))

  it('sets every colour as a hex colour of 3, 6 or 8 digits', () => {
    for (const selector of [...PALETTES, SHARED]) {
      const decls = block(selector)
      for (const name of colourTokens(decls)) expect(decls.get(name), `${selector} ${name}`).toMatch(HEX)
    }
  })

  it('gives gold and dark a value for every token of the base palette', () => {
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

  it('keeps the shared colours out of every palette', () => {
    expect(shared.length).toBeGreaterThan(0)
    for (const selector of PALETTES) {
      expect(
        colourTokens(block(selector)).filter((n) => shared.includes(n)),
        selector,
      ).toEqual([])
    }
  })

  it('draws native controls dark only under dark', () => {
    expect(PALETTES.map((p) => block(p).get('color-scheme'))).toEqual(['light', 'light', 'light', 'dark'])
  })
})

// Every colour of the main page's components comes from a token, and so does every colour of the
// toast window (from theme/floating.css, which says why it has its own) and of the share poster,
// which reads the tokens when it draws. The bubble keeps its own white.
it("leaves no colour literal in the components' styles, the toast's or the poster's drawing", () => {
  const src = path.resolve(path.dirname(stylesheetPath), '..')
  const own = new Set(['bubble'])
  function files(dir) {
    return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
      const full = path.join(dir, entry.name)
      if (entry.isDirectory()) return own.has(entry.name) ? [] : files(full)
      if (/^poster$/.test(path.basename(dir)) && entry.name.endsWith('.js')) return [full]
      return /\.(vue|css)$/.test(entry.name) && !/^(styles|floating)\.css$/.test(entry.name) ? [full] : []
    })
  }
  const literal = /#[0-9a-fA-F]{3,8}\b|\brgba?\(|\bhsla?\(/
  const found = []
  for (const file of files(src)) {
    let text = readFileSync(file, 'utf8')
    // In a component, its template and style; its script may name colours it computes.
    if (file.endsWith('.vue')) text = text.replace(/<script[\s\S]*?<\/script>/g, '')
    text.split('\n').forEach((line, i) => {
      if (literal.test(line)) found.push(`${path.relative(src, file)}:${i + 1}: ${line.trim()}`)
    })
  }
  // The stylesheet's own rules below its token blocks.
  for (const rule of rules) {
    if (rule.selectors.some((s) => s === SHARED || s.startsWith(':root') || s.startsWith('[data-palette')))
      continue
    if (literal.test(rule.body)) found.push(`styles.css: ${rule.prelude}`)
  }
  expect(found).toEqual([])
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

it('orders the blocks base, shared colours, gold, platforms, ocean, dark, then the rules', () => {
  const palette = (key, selector) => `${selector}, [data-palette='${key}']`
  const order = [
    palette('red', BASE),
    SHARED,
    palette('gold', theme('gold')),
    platform('windows'),
    platform('macos'),
    platform('linux'),
    palette('ocean', theme('ocean')),
    palette('dark', theme('dark')),
  ]
  const blocks = rules.map((r) => r.selectors.join(', '))
  expect(blocks.slice(0, order.length)).toEqual(order)
  // A palette or platform block repeated further down would win over the blocks after it.
  expect(blocks.slice(order.length).filter((p) => order.includes(p))).toEqual([])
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
    expect(names.sort()).toEqual(['spin', 'toastIn', 'update-slide'])
  })

  // Each page's stylesheet: the main page, the bubble and its toast window.
  it.each([
    ['styles.css', stylesheetPath],
    ['toast.css', new URL('../../src/toast/toast.css', import.meta.url)],
    ['bubble.css', new URL('../../src/bubble/bubble.css', import.meta.url)],
  ])('%s: reduced motion ends every animation and transition at once', (_name, file) => {
    const text = readFileSync(file, 'utf8').replace(/\/\*[\s\S]*?\*\//g, '')
    const reduced = topLevelRules(text).find((r) => r.prelude === '@media (prefers-reduced-motion: reduce)')
    const everything = reduced && topLevelRules(reduced.body).find((r) => r.selectors.includes('*'))
    const decls = declarations(everything?.body ?? '')
    expect([
      decls.get('animation-duration'),
      decls.get('animation-iteration-count'),
      decls.get('transition-duration'),
    ]).toEqual(['0.01ms !important', '1 !important', '0.01ms !important'])
  })

  it('runs no endless animation outside the boot screen', () => {
    const endless = rules.filter((r) => /animation[^;]*infinite/.test(r.body)).map((r) => r.prelude)
    expect(endless).toEqual(['.boot-screen .spinner'])
  })

  // Without compositing, a changed size, position or transform lays the page out and repaints
  // the whole scrolling pane; these marks come and go with every live message.
  it.each([
    ['FlashTimeline.vue', '.live-dot.dimmed'],
    ['FlashTimeline.vue', '.flash-item.fresh.lit .flash-card::before'],
    ['UrgentBanner.vue', '.pulse-dot.halo::after'],
  ])('the live mark of %s (%s) changes only what repaints in place', (file, selector) => {
    const source = readFileSync(path.join(path.dirname(stylesheetPath), '../feed', file), 'utf8')
    const style = source.slice(source.indexOf('<style')).replace(/\/\*[\s\S]*?\*\//g, '')
    const rule = topLevelRules(style.slice(style.indexOf('>') + 1)).find((r) => r.prelude === selector)
    const properties = [...declarations(rule.body).keys()]
    expect(properties.length).toBeGreaterThan(0)
    for (const property of properties) {
      expect(['opacity', 'background-color', 'color', 'clip-path']).toContain(property)
    }
  })
})

// The layers are declared back to front: each lies above the ones declared before it.
it('stacks the layers in the order they are declared', () => {
  const z = [...block(BASE)].filter(([name]) => name.startsWith('--z-')).map(([, value]) => Number(value))
  expect(z.length).toBeGreaterThan(1)
  for (let i = 1; i < z.length; i += 1) expect(z[i]).toBeGreaterThan(z[i - 1])
})
