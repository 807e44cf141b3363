// The main page's colour style. A preset is chosen by the html element's data-theme attribute
// (the stylesheet holds the palettes); a colour the user picks becomes the "custom" theme, whose
// accent tokens are derived here and set inline on the html element, over every palette. Whatever
// the colour, its focus ring stands out at 3:1 from what it is drawn on and its text on the
// chosen items reads at 4.5:1 (the contrast maths below). Choices are persisted natively; the
// native side normalises them again.
import { ref } from 'vue'
import { commandApi, themeOptions } from '../api.js'
import { showSaveError } from '../stores/ui.js'

export const defaultAccentColor = '#c8102e'

/** The preset themes in display order. A card's swatch shows its palette's accent and canvas. */
export const themePresets = Object.freeze([
  Object.freeze({ key: 'red', label: '中国红', hint: '默认 · 喜庆稳重' }),
  Object.freeze({ key: 'gold', label: '暖金', hint: '纸感暖白' }),
  Object.freeze({ key: 'ocean', label: '青蓝', hint: '清爽冷静' }),
  Object.freeze({ key: 'dark', label: '暗夜', hint: '深色低亮度' }),
])

/** The tokens a custom colour sets inline, in the order they are set. */
export const accentVariables = Object.freeze([
  '--accent',
  '--accent-ink',
  '--accent-soft',
  '--accent-line',
  '--on-accent',
  '--accent-soft-2',
  '--accent-ring',
  '--accent-ring-strong',
  '--accent-ring-soft',
  '--focus-ring',
])

/** Contrast a focus ring needs against what it is drawn on, and text against its background. */
export const RING_CONTRAST = 3
export const TEXT_CONTRAST = 4.5

// The lightest and the darkest surface of the base palette (which "custom" uses) that a focus
// ring or accent text is drawn on: --surface and --chip. The tests hold the stylesheet to them.
export const BASE_SURFACES = Object.freeze(['#ffffff', '#fae9eb'])

// Text on the accent colour: white, or this dark ink on a light accent.
const LIGHT_TEXT = '#ffffff'
const DARK_TEXT = '#241a10'

/** The applied theme key. */
export const currentTheme = ref('red')
/** The custom accent colour, always "#" and six lower-case hex digits. */
export const customColor = ref(defaultAccentColor)

const themeKeys = new Set(themeOptions.choices)
const HEX_COLOR = /^#[0-9a-fA-F]{6}$/

/** A known theme key (case-sensitive) unchanged; anything else the default, "red". */
export function normalizeThemeName(value) {
  return typeof value === 'string' && themeKeys.has(value) ? value : themeOptions.default
}

/** "#" and exactly six hex digits, lower-cased; anything else the default accent colour. */
export function normalizeAccentColor(value) {
  return typeof value === 'string' && HEX_COLOR.test(value) ? value.toLowerCase() : defaultAccentColor
}

/**
 * Channels 0..255 to {h: degrees, s: percent, l: percent}, unrounded. When channels tie for the
 * maximum, red wins over green.
 */
export function rgbToHsl(red, green, blue) {
  const r = red / 255
  const g = green / 255
  const b = blue / 255
  const max = Math.max(r, g, b)
  const min = Math.min(r, g, b)
  const d = max - min
  const l = (max + min) / 2
  let h = 0
  let s = 0
  if (d !== 0) {
    s = d / (1 - Math.abs(2 * l - 1))
    let hPrime
    if (max === r) hPrime = ((g - b) / d) % 6
    else if (max === g) hPrime = (b - r) / d + 2
    else hPrime = (r - g) / d + 4
    h = (60 * hPrime + 360) % 360
  }
  return { h, s: s * 100, l: l * 100 }
}

/** CSS hsl() with space-separated arguments, H/S/L rounded (halves upward), optional alpha. */
export function formatHsl(h, s, l, alpha) {
  const body = `${Math.round(h)} ${Math.round(s)}% ${Math.round(l)}%`
  return alpha === undefined ? `hsl(${body})` : `hsl(${body} / ${alpha})`
}

/** {h, s, l} (degrees, percent, percent) to channels 0..255, rounded as the engine draws them. */
export function hslToRgb(h, s, l) {
  const sat = s / 100
  const light = l / 100
  const k = (n) => (n + h / 30) % 12
  const a = sat * Math.min(light, 1 - light)
  const f = (n) => light - a * Math.max(-1, Math.min(k(n) - 3, 9 - k(n), 1))
  return [f(0), f(8), f(4)].map((v) => Math.round(v * 255))
}

const HSL_TEXT = /^hsl\((\d+(?:\.\d+)?) (\d+(?:\.\d+)?)% (\d+(?:\.\d+)?)%\)$/

/** Channels 0..255 of "#rgb", "#rrggbb" or "hsl(H S% L%)" as formatHsl writes it. */
export function colourChannels(colour) {
  const hsl = HSL_TEXT.exec(colour)
  if (hsl) return hslToRgb(Number(hsl[1]), Number(hsl[2]), Number(hsl[3]))
  const digits =
    colour.length === 4 ? [...colour.slice(1)].map((d) => d + d) : [1, 3, 5].map((i) => colour.slice(i, i + 2))
  return digits.map((d) => parseInt(d, 16))
}

/** The relative luminance of a colour (0 black to 1 white). */
export function relativeLuminance(colour) {
  const [r, g, b] = colourChannels(colour).map((v) => {
    const c = v / 255
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
  })
  return 0.2126 * r + 0.7152 * g + 0.0722 * b
}

/** The contrast ratio of two colours, from 1 to 21. */
export function contrastRatio(a, b) {
  const [light, dark] = [relativeLuminance(a), relativeLuminance(b)].sort((x, y) => y - x)
  return (light + 0.05) / (dark + 0.05)
}

const toHex = (channels) => `#${channels.map((v) => v.toString(16).padStart(2, '0')).join('')}`

/**
 * `colour` where it reaches `ratio` against each of `backgrounds`; else, as "#rrggbb", the
 * nearest colour of its hue and saturation, darker on light backgrounds and lighter on dark ones,
 * that does (in the end black or white, which always do on the backgrounds used here).
 */
export function readableColour(colour, backgrounds, ratio) {
  const reaches = (c) => backgrounds.every((bg) => contrastRatio(c, bg) >= ratio)
  if (reaches(colour)) return colour
  const { h, s, l } = rgbToHsl(...colourChannels(colour))
  const step = Math.max(...backgrounds.map(relativeLuminance)) > 0.18 ? -1 : 1
  for (let light = l + step; light > 0 && light < 100; light += step) {
    const candidate = toHex(hslToRgb(h, s, light))
    if (reaches(candidate)) return candidate
  }
  return step < 0 ? '#000000' : '#ffffff'
}

/** The text colour on the accent: white where it reads, else the dark ink, else black. */
function textOnAccent(accent) {
  return [LIGHT_TEXT, DARK_TEXT].find((c) => contrastRatio(c, accent) >= TEXT_CONTRAST) ?? '#000000'
}

/** The accent tokens derived from one "#rrggbb" colour, as [name, value] in setting order. */
export function accentTokens(colour) {
  const hex = HEX_COLOR.test(colour) ? colour : normalizeAccentColor(colour)
  const red = parseInt(hex.slice(1, 3), 16)
  const green = parseInt(hex.slice(3, 5), 16)
  const blue = parseInt(hex.slice(5, 7), 16)
  const { h, s, l } = rgbToHsl(red, green, blue)
  // Saturation and lightness are kept in a band where the derived tints stay readable.
  const sat = Math.min(88, s)
  const light = Math.min(55, Math.max(35, l))
  const soft = formatHsl(h, sat, 96)
  const soft2 = formatHsl(h, sat, 90)
  // The chosen items' text sits on the two tints, the focus ring on those and the base surfaces.
  const surfaces = [...BASE_SURFACES, soft, soft2]
  return [
    ['--accent', hex],
    ['--accent-ink', readableColour(formatHsl(h, sat, Math.max(24, light - 16)), surfaces, TEXT_CONTRAST)],
    ['--accent-soft', soft],
    ['--accent-line', formatHsl(h, sat, 87)],
    ['--accent-soft-2', soft2],
    ['--on-accent', textOnAccent(hex)],
    ['--accent-ring', formatHsl(h, sat, 50, 0.12)],
    ['--accent-ring-strong', formatHsl(h, sat, 50, 0.16)],
    ['--accent-ring-soft', formatHsl(h, sat, 50, 0.2)],
    ['--focus-ring', readableColour(hex, surfaces, RING_CONTRAST)],
  ]
}

function rootElement() {
  return globalThis.document?.documentElement ?? null
}

/** Sets the accent tokens on the html element's inline style from one six-digit colour. */
export function applyAccentColor(colour) {
  const root = rootElement()
  if (!root) return
  for (const [name, value] of accentTokens(colour)) root.style.setProperty(name, value)
}

/** Applies a theme key: its palette through data-theme, and for "custom" the derived accent. */
export function applyTheme(theme) {
  currentTheme.value = normalizeThemeName(theme)
  const root = rootElement()
  if (!root) return
  // A preset's own accent tokens must show again once a custom colour is left.
  for (const name of accentVariables) root.style.removeProperty(name)
  root.setAttribute('data-theme', currentTheme.value)
  if (currentTheme.value === 'custom') applyAccentColor(customColor.value)
}

/** Stores a normalised custom colour without applying it. */
export function setCustomColor(colour) {
  customColor.value = normalizeAccentColor(colour)
}

// Counts the user's choices: only the latest one's failure is said.
let lastChoice = 0

// The look has already changed and stays: the native side keeps the choice and writes it with
// its next successful save. A choice that could not be saved now would still be gone at the next
// start unless another save succeeds first, so the toast says so. Never rejects.
async function persist(save) {
  const choice = ++lastChoice
  try {
    await save()
  } catch (err) {
    if (choice === lastChoice) showSaveError(err)
  }
}

/** The user chose a theme card: apply it, then persist the key as given. */
export function selectTheme(key) {
  applyTheme(key)
  return persist(() => commandApi.setTheme(key))
}

/** The user picked a colour: store it, switch to "custom", persist the colour. */
export function selectCustomColor(colour) {
  customColor.value = normalizeAccentColor(colour)
  applyTheme('custom')
  return persist(() => commandApi.setCustomColor(customColor.value))
}

// Styled before any preference arrives.
applyTheme('red')
