import { beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeBridge } from '../fake_bridge.js'
import {
  accentTokens,
  accentVariables,
  applyTheme,
  currentTheme,
  customColor,
  defaultAccentColor,
  formatHsl,
  normalizeAccentColor,
  normalizeThemeName,
  rgbToHsl,
  selectCustomColor,
  selectTheme,
  setCustomColor,
  themePresets,
} from '../../src/theme/theme.js'
import { toasts } from '../../src/stores/ui.js'

function deferred() {
  let reject
  const promise = new Promise((_resolve, no) => {
    reject = no
  })
  return { promise, reject }
}

const root = () => document.documentElement

/** The inline custom properties of the html element, as [name, value] in the order they were set. */
function inlineTokens() {
  const style = root().style
  const names = []
  for (let i = 0; i < style.length; i += 1) names.push(style.item(i))
  return names.filter((n) => n.startsWith('--')).map((n) => [n, style.getPropertyValue(n).trim()])
}

beforeEach(() => {
  fakeBridge.reset()
  toasts.value = []
  root().removeAttribute('style')
  setCustomColor(defaultAccentColor)
  applyTheme('red')
})

describe('colour maths', () => {
  it.each([
    ['#c8102e', [200, 16, 46], 350.2, 85.2, 42.4],
    ['#d9a02f', [217, 160, 47], 39.9, 69.1, 51.8],
    // Maximum in red with g < b: the remainder is negative and must wrap, not stay below 0.
    ['#ff00ff', [255, 0, 255], 300, 100, 50],
    ['#00ff00', [0, 255, 0], 120, 100, 50],
    ['#0000ff', [0, 0, 255], 240, 100, 50],
    ['#808080', [128, 128, 128], 0, 0, 50.2],
  ])('rgbToHsl %s', (_name, rgb, h, s, l) => {
    const hsl = rgbToHsl(...rgb)
    expect(hsl.h).toBeCloseTo(h, 1)
    expect(hsl.s).toBeCloseTo(s, 1)
    expect(hsl.l).toBeCloseTo(l, 1)
  })

  it('formatHsl rounds halves upward and writes the alpha after a slash', () => {
    expect(formatHsl(349.5, 84.5, 25.5)).toBe('hsl(350 85% 26%)')
    expect(formatHsl(350.49, 85.49, 49.49)).toBe('hsl(350 85% 49%)')
    expect(formatHsl(0, 0, 50, 0.2)).toBe('hsl(0 0% 50% / 0.2)')
  })

  it('derives the worked example of the default red', () => {
    expect(Object.fromEntries(accentTokens('#c8102e'))).toEqual({
      '--accent': '#c8102e',
      '--accent-ink': 'hsl(350 85% 26%)',
      '--accent-soft': 'hsl(350 85% 96%)',
      '--accent-line': 'hsl(350 85% 87%)',
      '--accent-soft-2': 'hsl(350 85% 90%)',
      '--on-accent': '#ffffff',
      '--accent-ring': 'hsl(350 85% 50% / 0.12)',
      '--accent-ring-strong': 'hsl(350 85% 50% / 0.16)',
      '--accent-ring-soft': 'hsl(350 85% 50% / 0.2)',
      '--focus-ring': '#c8102e',
    })
  })

  it('derives exactly the ten accent tokens', () => {
    expect(
      accentTokens('#123456')
        .map(([name]) => name)
        .sort(),
    ).toEqual([...accentVariables].sort())
  })

  it.each([
    // colour, --accent-ink, --on-accent, saturation seen in --accent-soft
    // The ink is darkened where it would read below 4.5:1 on the tints (gold, a bright teal).
    ['#d9a02f', '#8a6419', '#241a10', 'hsl(40 69% 96%)'],
    // Lightness clamps: black sits on the ink floor of 24, white is held at 55 - 16.
    ['#000000', 'hsl(0 0% 24%)', '#ffffff', 'hsl(0 0% 96%)'],
    ['#ffffff', 'hsl(0 0% 39%)', '#241a10', 'hsl(0 0% 96%)'],
    // Saturation is capped at 88 for the derived tokens. Text on the accent is white where it
    // reads at 4.5:1, else the dark ink where that does, else black (on pure red neither does).
    ['#ff0000', 'hsl(0 88% 34%)', '#000000', 'hsl(0 88% 96%)'],
    ['#02e8bb', '#077862', '#241a10', 'hsl(168 88% 96%)'],
    ['#767676', 'hsl(0 0% 30%)', '#ffffff', 'hsl(0 0% 96%)'],
    ['#777777', 'hsl(0 0% 31%)', '#000000', 'hsl(0 0% 96%)'],
  ])('%s derives ink %s and text %s', (colour, ink, onAccent, soft) => {
    const tokens = Object.fromEntries(accentTokens(colour))
    expect(tokens['--accent']).toBe(colour)
    expect(tokens['--accent-ink']).toBe(ink)
    expect(tokens['--on-accent']).toBe(onAccent)
    expect(tokens['--accent-soft']).toBe(soft)
  })
})

describe('normalisation', () => {
  it.each([
    ['red', 'red'],
    ['gold', 'gold'],
    ['ocean', 'ocean'],
    ['dark', 'dark'],
    ['custom', 'custom'],
    ['Gold', 'red'],
    [' ocean', 'red'],
    ['dark ', 'red'],
    ['purple', 'red'],
    ['', 'red'],
    [null, 'red'],
    [undefined, 'red'],
    [3, 'red'],
  ])('theme %j -> %s', (value, expected) => {
    expect(normalizeThemeName(value)).toBe(expected)
  })

  it.each([
    ['#abcdef', '#abcdef'],
    ['#ABCDEF', '#abcdef'],
    ['#00Ff88', '#00ff88'],
    [' #abcdef', '#c8102e'],
    ['#abcdef ', '#c8102e'],
    ['#abc', '#c8102e'],
    ['abcdef', '#c8102e'],
    ['#abcdeg', '#c8102e'],
    ['#abcdef0', '#c8102e'],
    ['', '#c8102e'],
    [null, '#c8102e'],
    [0xabcdef, '#c8102e'],
  ])('colour %j -> %s', (value, expected) => {
    expect(normalizeAccentColor(value)).toBe(expected)
  })

  it('offers the four presets in display order with their cards', () => {
    expect(themePresets.map((p) => [p.key, p.label, p.hint])).toEqual([
      ['red', '中国红', '默认 · 喜庆稳重'],
      ['gold', '暖金', '纸感暖白'],
      ['ocean', '青蓝', '清爽冷静'],
      ['dark', '暗夜', '深色低亮度'],
    ])
  })
})

describe('applyTheme', () => {
  it('marks the html element and the state, an unknown key as red', () => {
    for (const [key, expected] of [
      ['dark', 'dark'],
      ['purple', 'red'],
      ['ocean', 'ocean'],
    ]) {
      applyTheme(key)
      expect(root().getAttribute('data-theme')).toBe(expected)
      expect(currentTheme.value).toBe(expected)
      expect(inlineTokens()).toEqual([])
    }
  })

  it('sets the derived tokens inline for custom, from #c8102e when no colour was chosen', () => {
    applyTheme('custom')
    expect(root().getAttribute('data-theme')).toBe('custom')
    expect(inlineTokens()).toEqual(accentTokens('#c8102e'))
    // Red's own ink is #9c0b23; custom derives its own even for the same accent.
    expect(root().style.getPropertyValue('--accent-ink')).toBe('hsl(350 85% 26%)')
  })

  it('removes all ten tokens when leaving custom, and only those', () => {
    root().style.setProperty('--unrelated', '1')
    root().style.setProperty('opacity', '0.5')
    setCustomColor('#2f7fb5')
    applyTheme('custom')
    expect(inlineTokens()).toHaveLength(11)
    for (const preset of ['gold', 'custom', 'red']) {
      applyTheme(preset)
      const names = inlineTokens().map(([name]) => name)
      expect(names.filter((n) => accentVariables.includes(n))).toHaveLength(preset === 'custom' ? 10 : 0)
      expect(names).toContain('--unrelated')
    }
    expect(root().style.getPropertyValue('opacity')).toBe('0.5')
  })

  it('setCustomColor stores the colour without applying it', () => {
    setCustomColor('#ABCDEF')
    expect(customColor.value).toBe('#abcdef')
    expect(root().getAttribute('data-theme')).toBe('red')
    expect(inlineTokens()).toEqual([])
    applyTheme('custom')
    expect(root().style.getPropertyValue('--accent')).toBe('#abcdef')
    setCustomColor('#abc')
    expect(customColor.value).toBe('#c8102e')
  })

  it('is applied as red when the module loads', async () => {
    root().removeAttribute('data-theme')
    vi.resetModules()
    const fresh = await import('../../src/theme/theme.js')
    expect(fresh.currentTheme.value).toBe('red')
    expect(root().getAttribute('data-theme')).toBe('red')
  })
})

describe('user choices', () => {
  it('selectTheme applies the theme and persists the key as given', () => {
    selectTheme('dark')
    selectTheme('purple')
    expect(root().getAttribute('data-theme')).toBe('red')
    expect(fakeBridge.calls).toEqual([
      { cmd: 'set_theme', args: { theme: 'dark' } },
      { cmd: 'set_theme', args: { theme: 'purple' } },
    ])
  })

  it('selectCustomColor stores, applies custom and persists the normalised colour', () => {
    selectCustomColor('#00FF88')
    expect(customColor.value).toBe('#00ff88')
    expect(currentTheme.value).toBe('custom')
    expect(inlineTokens()).toEqual(accentTokens('#00ff88'))
    selectCustomColor(' #112233')
    expect(root().style.getPropertyValue('--accent')).toBe('#c8102e')
    expect(fakeBridge.calls).toEqual([
      { cmd: 'set_custom_color', args: { color: '#00ff88' } },
      { cmd: 'set_custom_color', args: { color: '#c8102e' } },
    ])
  })

  // Either way of failing: the look stays as chosen (the native side keeps it) and the toast says
  // it was not saved.
  it.each([
    ['a theme card, rejected', 'set_theme', () => selectTheme('ocean'), 'ocean', (err) => Promise.reject(err)],
    [
      'a colour, thrown',
      'set_custom_color',
      () => selectCustomColor('#336699'),
      'custom',
      (err) => {
        throw err
      },
    ],
  ])('%s: keeps the look and says it was not saved', async (_name, cmd, choose, theme, fail) => {
    fakeBridge.answer(cmd, () => fail('No space left on device (os error 28)'))
    await choose()
    expect(toasts.value.map((t) => t.text)).toEqual(['保存失败：No space left on device (os error 28)'])
    expect(currentTheme.value).toBe(theme)
    expect(root().getAttribute('data-theme')).toBe(theme)
  })

  it('a saved choice shows no toast; an earlier failure is not said after a later choice', async () => {
    const first = deferred()
    fakeBridge.answer('set_theme', ({ theme }) => (theme === 'ocean' ? first.promise : null))
    const failing = selectTheme('ocean')
    await selectTheme('gold')
    first.reject('写入失败')
    await failing
    expect(currentTheme.value).toBe('gold')
    expect(toasts.value).toEqual([])
  })
})
