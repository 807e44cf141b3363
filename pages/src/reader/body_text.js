// A body past a bound is shown as its text: what a reader reads of it, without markup and
// without format characters, its paragraphs and line breaks kept. Both ways here read the body
// once from start to end, whatever it holds.

import { Tokenizer, TokenizerMode } from 'parse5'
import { withoutFormatCharacters } from './body_bounds.js'
import { replaceMarkdownLinks } from '../format.js'

// Elements whose content is never shown, and how the tokenizer reads the content of those that
// hold raw text (their content ends only at their own end tag).
const HIDDEN = {
  script: TokenizerMode.SCRIPT_DATA,
  style: TokenizerMode.RAWTEXT,
  xmp: TokenizerMode.RAWTEXT,
  iframe: TokenizerMode.RAWTEXT,
  noembed: TokenizerMode.RAWTEXT,
  noframes: TokenizerMode.RAWTEXT,
  noscript: TokenizerMode.RAWTEXT,
  title: TokenizerMode.RCDATA,
  // Inert until a script uses it; its content is read as markup, and templates nest.
  template: null,
}
const READ_AS = { textarea: TokenizerMode.RCDATA, plaintext: TokenizerMode.PLAINTEXT }

// Elements that stand apart from what is around them: as paragraphs, or as lines (a list is a
// line apart, so that one inside an item is not a paragraph of its own).
const PARAGRAPHS = new Set(
  'address article aside blockquote details fieldset figure footer form h1 h2 h3 h4 h5 h6 header hgroup hr main nav p pre section table'.split(
    ' ',
  ),
)
const LINES = new Set('caption dd div dl dt figcaption legend li menu ol option summary tr ul'.split(' '))
const CELLS = new Set(['td', 'th'])

const SPACES = /[ \t\n\f\r]+/g
// The breaks between two texts, narrowest first.
const BREAKS = ['', ' ', '\n', '\n\n']

// Ends a read once the text is long enough.
const ENOUGH = Symbol('enough')

function textBuilder(limit) {
  const parts = []
  let length = 0
  // The break owed before the next text: '', ' ', '\n' or '\n\n'.
  let owed = ''
  const add = (text) => {
    if (owed !== '' && length > 0) {
      parts.push(owed)
      length += owed.length
    }
    owed = ''
    parts.push(text)
    length += text.length
    if (length > limit) throw ENOUGH
  }
  return {
    text(chars, keepSpaces) {
      if (keepSpaces) return add(chars)
      const words = chars.replace(SPACES, ' ')
      if (words === ' ') {
        if (owed === '') owed = ' '
        return
      }
      const start = words.startsWith(' ')
      const end = words.endsWith(' ')
      const trimmed = words.slice(start ? 1 : 0, end ? -1 : undefined)
      if (start && owed === '') owed = ' '
      add(trimmed)
      if (end) owed = ' '
    },
    // A line break (br): a second one in a row leaves a blank line.
    lineBreak() {
      owed = owed === '\n' || owed === '\n\n' ? '\n\n' : '\n'
    },
    // A break at least as wide as `kind`.
    brk(kind) {
      if (BREAKS.indexOf(owed) < BREAKS.indexOf(kind)) owed = kind
    },
    result: () => parts.join(''),
  }
}

/**
 * The text a reader reads of `html` (as the page would show it, without markup), paragraphs and
 * line breaks kept, without format characters; cut with "…" past `limit` characters.
 */
export function htmlText(html, limit) {
  const out = textBuilder(limit)
  // The hidden element being skipped, and for templates how deep.
  let hidden = null
  let templates = 0
  let pre = 0
  const handler = {
    onParseError: null,
    onComment() {},
    onDoctype() {},
    onEof() {},
    onNullCharacter() {},
    onStartTag(tag) {
      const name = tag.tagName
      if (hidden === 'template' && name === 'template') templates += 1
      if (hidden !== null) return
      if (name in HIDDEN) {
        hidden = name
        templates = 1
        if (HIDDEN[name] !== null) tokenizer.state = HIDDEN[name]
        return
      }
      if (name in READ_AS) tokenizer.state = READ_AS[name]
      if (name === 'pre' || name === 'textarea' || name === 'listing') pre += 1
      if (name === 'br') out.lineBreak()
      else if (PARAGRAPHS.has(name)) out.brk('\n\n')
      else if (LINES.has(name)) out.brk('\n')
      else if (CELLS.has(name)) out.brk(' ')
    },
    onEndTag(tag) {
      const name = tag.tagName
      if (hidden !== null) {
        if (name === hidden && (name !== 'template' || --templates === 0)) hidden = null
        return
      }
      if ((name === 'pre' || name === 'textarea' || name === 'listing') && pre > 0) pre -= 1
      if (name === 'br') out.lineBreak()
      else if (PARAGRAPHS.has(name)) out.brk('\n\n')
      else if (LINES.has(name)) out.brk('\n')
    },
    onCharacter(token) {
      if (hidden === null) out.text(token.chars, pre > 0)
    },
    onWhitespaceCharacter(token) {
      if (hidden === null) out.text(token.chars, pre > 0)
    },
  }
  const tokenizer = new Tokenizer({ sourceCodeLocationInfo: false }, handler)
  let cut = false
  try {
    tokenizer.write(String(html ?? ''), true)
  } catch (error) {
    if (error !== ENOUGH) throw error
    cut = true
  }
  return finishText(out.result(), limit, cut)
}

// Text as it is shown: without format characters, no line of only spaces, no run of blank
// lines, cut past `limit`.
function finishText(text, limit, cut = false) {
  let shown = withoutFormatCharacters(text)
    .replace(/[ \t]+\n/g, '\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim()
  if (shown.length > limit) {
    shown = shown.slice(0, limit)
    cut = true
  }
  return cut ? `${shown}…` : shown
}

// The marks of Markdown, for bodies never parsed (the parse ran too long or failed). Each
// expression reads a line or a bounded stretch at each place (and links are read as the card
// excerpts read them), so the whole is read in one pass.
const LINE_MARKS =
  /^[ \t]{0,3}(?:>[ \t]?)*[ \t]*(?:#{1,6}[ \t]+|[-*+][ \t]+(?:\[[ xX]\][ \t]+)?|\d{1,9}[.)][ \t]+)?/
const RULE = /^[ \t]*(?:[-*_=][ \t]*)+$|^[ \t]*(?:```|~~~)|^(?=[^-\n]*-)[\t |:-]*$/
const TAG = /<\/?[A-Za-z][A-Za-z0-9-]*(?:[\s/][^<>]{0,500})?>|<!--|-->/g
// Each run of marks is read once, whole: a run of underscores goes where it opens or closes a
// word (not within one), which is decided by the characters beside it, never by reading the run
// again from each of its underscores (a body of long runs took that seconds).
const EMPHASIS = /[*`]+|~~+|_+/g
const WORD_CHARACTER = /[\p{L}\p{N}]/u

function isWordAt(text, at) {
  if (at < 0 || at >= text.length) return false
  return WORD_CHARACTER.test(String.fromCodePoint(text.codePointAt(at)))
}

function isWordBefore(text, at) {
  const low = text.charCodeAt(at - 1)
  return isWordAt(text, low >= 0xdc00 && low <= 0xdfff ? at - 2 : at - 1)
}

function emphasisLeft(mark, at, text) {
  if (mark[0] !== '_') return ''
  return isWordBefore(text, at) && isWordAt(text, at + mark.length) ? mark : ''
}
const NAMED = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' }
const REFERENCE = /&(?:(amp|lt|gt|quot|apos|nbsp)|#[xX]([0-9a-fA-F]{1,6})|#([0-9]{1,7}));/g

function decodeReference(reference, name, hex, decimal) {
  if (name !== undefined) return NAMED[name]
  const code = hex === undefined ? Number(decimal) : parseInt(hex, 16)
  return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : reference
}

/**
 * The text of a Markdown body read without its parser: the marks of blocks, emphasis and tags
 * left out, links as their labels, pictures left out, lines kept, without format characters;
 * cut with "…" past `limit` characters.
 */
export function markdownText(source, limit) {
  const cut = source.length > limit
  const lines = (cut ? source.slice(0, limit) : source)
    .split('\n')
    .filter((line) => !RULE.test(line))
    .map((line) => line.replace(LINE_MARKS, ''))
  const text = replaceMarkdownLinks(replaceMarkdownLinks(lines.join('\n'), true))
    .replace(TAG, '')
    .replace(EMPHASIS, emphasisLeft)
    .replace(REFERENCE, decodeReference)
    .replace(/[ \t]+/g, ' ')
  return finishText(text, limit, cut)
}
