// What a body within the size caps may still hold before the page spends work on it. Two shapes
// hold the page far beyond their size: elements nested thousands deep (the parser, the sanitiser
// and the layout all walk the depth), and text full of direction controls (every embedding,
// override or isolate opens another run that the text layout orders against all the others, a
// cost that grows faster than the count: 2,000 of them held the page 0.7 s, 5,000 over 11 s).
// A body past either bound is shown as plain text, without its format characters.

/** Elements nested deeper than this show the body as plain text. */
export const MAX_NESTING = 64
/** More direction controls than this in one body show it as plain text. */
export const MAX_DIRECTION_CONTROLS = 64
/** A run of more invisible format characters than this shows the body as plain text. */
export const MAX_FORMAT_RUN = 16

// Embeddings, overrides, isolates and their ends, as characters or as numeric references (which
// the page decodes to the same characters): U+202A-U+202E, U+2066-U+2069.
const DIRECTION_CONTROL =
  /[\u202a-\u202e\u2066-\u2069]|&#(?:[xX]0*(?:202[a-eA-E]|206[6-9])|0*(?:823[4-8]|829[4-7]));?/g
// Format characters (general category Cf: direction marks and controls, zero-width spaces and
// joiners, the byte-order mark, tags …), the ones removed from a plain-text fallback.
const FORMAT = /\p{Cf}/gu
const FORMAT_RUN = new RegExp(`\\p{Cf}{${MAX_FORMAT_RUN + 1}}`, 'u')

/** Whether `text` holds a run of format characters or a count of direction controls past the bounds. */
export function overFormatBounds(text) {
  if (FORMAT_RUN.test(text)) return true
  let controls = 0
  DIRECTION_CONTROL.lastIndex = 0
  while (DIRECTION_CONTROL.exec(text) !== null) {
    controls += 1
    if (controls > MAX_DIRECTION_CONTROLS) return true
  }
  return false
}

/** `text` without its format characters. */
export function withoutFormatCharacters(text) {
  return text.replace(FORMAT, '')
}

// Elements that never hold others.
const VOID_ELEMENTS = new Set([
  'area',
  'base',
  'br',
  'col',
  'embed',
  'hr',
  'img',
  'input',
  'keygen',
  'link',
  'meta',
  'param',
  'source',
  'track',
  'wbr',
])

// Elements whose end tag may be left out: the next start tag of one of these closes them, as the
// page's parser does ("<li>a<li>b" is two items side by side, not one inside the other).
const CLOSED_BY_START = {
  li: ['li'],
  dt: ['dt', 'dd'],
  dd: ['dt', 'dd'],
  p: ['p'],
  option: ['option'],
  optgroup: ['optgroup', 'option'],
  tr: ['tr', 'td', 'th'],
  td: ['td', 'th'],
  th: ['td', 'th'],
  thead: ['tbody', 'tfoot', 'tr', 'td', 'th'],
  tbody: ['thead', 'tbody', 'tr', 'td', 'th'],
  tfoot: ['thead', 'tbody', 'tr', 'td', 'th'],
}

// A comment, or a start or end tag. No part of it reads past the next "<", so a text of many
// unfinished tags is still read once.
const TAG = /<!--[\s\S]*?(?:-->|$)|<(\/?)([a-zA-Z][^\s/<>]*)[^<>]*>/g

/**
 * Whether the elements of `html` nest deeper than `limit`, read from its tags without building
 * them: close to what the page's parser builds (an end tag left out counts as still open, a
 * table's implied body is not counted).
 */
export function nestsDeeperThan(html, limit = MAX_NESTING) {
  const open = []
  TAG.lastIndex = 0
  for (let tag = TAG.exec(html); tag !== null; tag = TAG.exec(html)) {
    const name = tag[2]?.toLowerCase()
    if (name === undefined) continue
    if (tag[1] === '/') {
      const at = open.lastIndexOf(name)
      if (at >= 0) open.length = at
    } else if (!VOID_ELEMENTS.has(name)) {
      const closes = CLOSED_BY_START[name]
      while (closes?.includes(open.at(-1))) open.pop()
      open.push(name)
      if (open.length > limit) return true
    }
  }
  return false
}
