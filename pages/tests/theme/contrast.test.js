// @vitest-environment node
// Focus rings stand out at 3:1 from what they are drawn on, and the chosen items' text (the
// chosen channel's label and count, an active pill) reads at 4.5:1, in every preset theme (as the
// stylesheet sets them) and for any custom colour (as theme.js derives its tokens).
import { describe, expect, it } from 'vitest'
import { palette } from './palettes.js'
import {
  BASE_SURFACES,
  RING_CONTRAST,
  TEXT_CONTRAST,
  accentTokens,
  colourChannels,
  contrastRatio,
  readableColour,
  relativeLuminance,
  rgbToHsl,
  themePresets,
} from '../../src/theme/theme.js'

// What a focus ring is drawn on: the page's surfaces and panels, and the chosen items' tint.
const RING_BACKGROUNDS = [
  '--surface',
  '--canvas',
  '--side',
  '--hover',
  '--chip',
  '--chip-soft',
  '--chip-muted',
  '--banner',
  '--accent-soft',
]
// What accent text is drawn on: the chosen channel's row and count, a chosen tab or mode.
const INK_BACKGROUNDS = ['--accent-soft', '--accent-soft-2', '--surface', '--canvas', '--side']

// The pairs that must read, each [what, colour token, background tokens, ratio].
const PAIRS = [
  ['focus ring', '--focus-ring', RING_BACKGROUNDS, RING_CONTRAST],
  ['chosen item text', '--accent-ink', INK_BACKGROUNDS, TEXT_CONTRAST],
  ['text on the accent', '--on-accent', ['--accent'], TEXT_CONTRAST],
]

// Where a token list falls short: [what, background, ratio] for each failing pair.
function shortfalls(tokens) {
  const short = []
  for (const [what, token, backgrounds, ratio] of PAIRS) {
    for (const bg of backgrounds) {
      const found = contrastRatio(tokens[token], tokens[bg])
      if (found < ratio) short.push([what, tokens[token], bg, tokens[bg], Number(found.toFixed(2))])
    }
  }
  return short
}

// The stylesheet's 8-digit colours carry an alpha the backgrounds here do not use.
const opaque = (tokens) =>
  Object.fromEntries(Object.entries(tokens).map(([k, v]) => [k, /^#[0-9a-f]{8}$/i.test(v) ? v.slice(0, 7) : v]))

describe('contrast maths', () => {
  it.each([
    ['#000000', '#ffffff', 21],
    ['#777777', '#ffffff', 4.48],
    ['#c8102e', '#fff', 5.88],
    ['hsl(0 0% 100%)', '#ffffff', 1],
  ])('%s on %s is %f:1', (a, b, ratio) => {
    expect(contrastRatio(a, b)).toBeCloseTo(ratio, 2)
    expect(contrastRatio(b, a)).toBeCloseTo(ratio, 2)
  })

  it('reads hex and the hsl() the tokens are written in', () => {
    expect(colourChannels('#0a0')).toEqual([0, 170, 0])
    expect(colourChannels('hsl(350 85% 26%)')).toEqual(colourChannels('#7b0a1d'))
    expect(relativeLuminance('hsl(0 100% 50%)')).toBeCloseTo(0.2126, 4)
  })

  it.each([
    // colour, backgrounds, ratio, result
    ['#c8102e', ['#ffffff'], 3, '#c8102e'],
    ['#d9a02f', ['#ffffff'], 3, '#bd8922'],
    ['#e0b25a', ['#232019'], 3, '#e0b25a'],
    ['#2f7fb5', ['#171612'], 4.5, '#3185bd'],
  ])('%s on %j at %f:1 is %s, of the same hue', (colour, backgrounds, ratio, result) => {
    const found = readableColour(colour, backgrounds, ratio)
    expect(found).toBe(result)
    for (const bg of backgrounds) expect(contrastRatio(found, bg)).toBeGreaterThanOrEqual(ratio)
    expect(rgbToHsl(...colourChannels(found)).h).toBeCloseTo(rgbToHsl(...colourChannels(colour)).h, 0)
  })
})

// The quietest text (meta lines, counts, hints) on the surfaces it is drawn on: the list, its
// panes and chips, the dialogs.
const FAINT_BACKGROUNDS = [
  '--surface',
  '--canvas',
  '--side',
  '--hover',
  '--chip',
  '--chip-soft',
  '--chip-muted',
  '--banner',
]

describe('preset themes', () => {
  it.each(themePresets.map((p) => p.key))('%s: faint and muted text read on the surfaces', (key) => {
    const tokens = opaque(palette(key))
    const short = ['--faint', '--muted'].flatMap((fg) =>
      FAINT_BACKGROUNDS.map((bg) => [fg, bg, Number(contrastRatio(tokens[fg], tokens[bg]).toFixed(2))]),
    )
    expect(short.filter(([, , ratio]) => ratio < TEXT_CONTRAST)).toEqual([])
  })

  it.each(themePresets.map((p) => p.key))('%s: rings and chosen items read', (key) => {
    expect(shortfalls(opaque(palette(key)))).toEqual([])
  })

  // The ring is the accent wherever the accent stands out, else derived from it as for a custom
  // colour: one rule for every theme.
  it.each(themePresets.map((p) => p.key))('%s: the ring is the accent, or derived from it', (key) => {
    const tokens = opaque(palette(key))
    const backgrounds = RING_BACKGROUNDS.map((n) => tokens[n])
    expect(tokens['--focus-ring']).toBe(readableColour(tokens['--accent'], backgrounds, RING_CONTRAST))
  })

  it('the custom colour is derived against the lightest and darkest of the base surfaces', () => {
    const base = opaque(palette('red'))
    const [lightest, darkest] = BASE_SURFACES.map(relativeLuminance)
    for (const name of RING_BACKGROUNDS.filter((n) => n !== '--accent-soft')) {
      const found = relativeLuminance(base[name])
      expect([name, found <= lightest && found >= darkest]).toEqual([name, true])
    }
    expect([base['--surface'], base['--chip']].map(colourChannels)).toEqual(BASE_SURFACES.map(colourChannels))
  })
})

describe('custom colours', () => {
  // Every hue in steps of 15 degrees at several saturations and lightnesses, and the colours
  // that once fell short: the gold accent as a custom colour, light ones, white and black.
  const hex = (channels) => `#${channels.map((v) => v.toString(16).padStart(2, '0')).join('')}`
  const hsl = (h, s, l) => hex(colourChannels(`hsl(${h} ${s}% ${l}%)`))
  const sweep = []
  for (let h = 0; h < 360; h += 15) {
    for (const s of [15, 60, 100]) for (const l of [8, 30, 50, 70, 92]) sweep.push(hsl(h, s, l))
  }
  const named = ['#d9a02f', '#f5e6a8', '#ffff00', '#02e8bb', '#c8e6ff', '#808080', '#ffffff', '#000000']

  it.each(named)('%s: rings and chosen items read', (colour) => {
    const tokens = { ...opaque(palette('red')), ...Object.fromEntries(accentTokens(colour)) }
    expect(shortfalls(tokens)).toEqual([])
  })

  it(`${sweep.length} colours across the wheel: rings and chosen items read`, () => {
    const base = opaque(palette('red'))
    const failing = sweep.flatMap((colour) => {
      const tokens = { ...base, ...Object.fromEntries(accentTokens(colour)) }
      return shortfalls(tokens).map((s) => [colour, ...s])
    })
    expect(failing).toEqual([])
  })

  it('keeps the accent as the ring where it stands out, as for the default red', () => {
    const tokens = Object.fromEntries(accentTokens('#c8102e'))
    expect(tokens['--focus-ring']).toBe('#c8102e')
  })
})
