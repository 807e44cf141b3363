// The share poster's measurements, texts and text layout. Everything here is plain computation on
// top of one text measurer, so the layout can be checked without drawing anything.

import { PLAIN_SOURCE_LIMIT, replaceMarkdownLinks } from '../format.js'

export const POSTER_WIDTH = 1080
export const STORY_HEIGHT = 1920
export const MAX_HEIGHT = 20000
export const SIDE = 72
export const TEXT_WIDTH = 936
export const FADE_HEIGHT = 200
export const PROMPT_SIZE = 30
export const FOOTER_BLOCK = 336
export const TITLE_SIZE = 56
export const TITLE_STEP = 76
export const TITLE_TOP = 254
export const TITLE_MAX_LINES = 4
export const BODY_SIZE = 29
export const BODY_STEP = 52
export const QR_SIZE = 208

// The poster is drawn in the product's gold whatever theme the window shows: its colours are the
// gold palette's tokens and two shared ones (theme/styles.css), read when it is drawn.
export const POSTER_PALETTE = 'gold'

// `canvas` (a hex colour of 3 or 6 digits) at `alpha` (0 to 1), as 8 hex digits.
function withAlpha(color, alpha) {
  const hex = color.replace(/^#/, '')
  const full = hex.length === 3 ? [...hex].map((c) => c + c).join('') : hex.slice(0, 6)
  return `#${full}${Math.round(alpha * 255)
    .toString(16)
    .padStart(2, '0')}`
}

/** The poster's colours from `token(name)`, which answers a custom property's value. */
export function posterColors(token) {
  const canvas = token('--canvas')
  return {
    background: canvas,
    card: token('--surface'),
    ink: token('--ink'),
    body: token('--text'),
    muted: token('--faint'),
    gold: token('--accent'),
    darkGold: token('--accent-ink'),
    chip: token('--accent-soft'),
    rule: token('--line'),
    urgentChip: token('--danger-soft'),
    urgentText: token('--danger'),
    topBar: [
      [0, token('--brand-gold-light')],
      [0.55, token('--accent')],
      [1, token('--brand-gold-deep')],
    ],
    fade: [
      [0, withAlpha(canvas, 0)],
      [0.55, withAlpha(canvas, 0.85)],
      [1, withAlpha(canvas, 1)],
    ],
  }
}

export const TEXTS = Object.freeze({
  product: 'Velmora',
  tagline: '实时资讯 · 专注阅读',
  channelFallback: '资讯',
  urgent: '紧急',
  titleFallback: '（无标题）',
  bodyFallback: '（暂无正文）',
  prompt: '注册会员阅读更多',
  install: '扫码安装 ',
  features: '实时资讯、紧急提醒、离线阅读一次装好',
  disclaimer: '内容来自公开资讯，仅供学习交流；如有侵权请联系删除。',
})

// The product's web page, as encoded in the QR code and printed on the poster.
export const PRODUCT_PAGE = 'https://news.orbenic.net/'
export const PRODUCT_HOST = 'news.orbenic.net'

const FONT_FAMILIES =
  '"Microsoft YaHei UI", "Microsoft YaHei", "PingFang SC", "Noto Sans CJK SC", "Segoe UI", sans-serif'

/** The canvas font text for a size (px) and weight. */
export function posterFont(size, bold) {
  return `${bold ? 'bold ' : ''}${size}px ${FONT_FAMILIES}`
}

// One off-screen context for all measuring, made when the page loads. Drawing uses the same font
// texts, so the layout follows whatever font the system actually supplies.
const measureContext = typeof document !== 'undefined' ? document.createElement('canvas').getContext('2d') : null

/** The width of a text at a size and weight, as the poster will draw it. */
export function measureText(text, size, bold) {
  if (!measureContext) throw new Error('canvas text measurement is not available')
  measureContext.font = posterFont(size, bold)
  return measureContext.measureText(text).width
}

// Lines break between characters as the reader sees them: a code point that belongs with the one
// before it (a combining mark or variation selector, an emoji modifier, a zero-width joiner and
// what it joins) stays with it. Worked out here in one pass: the engine's grapheme segmenter
// costs time growing with the whole text at each step on some engines.
const EXTENDS = /^[\p{M}\p{Emoji_Modifier}\u200d]$/u

// The code unit offset where each character of `text` ends, in order.
function* characterEnds(text) {
  let at = 0
  let joined = false
  for (const ch of text) {
    if (at > 0 && !joined && !EXTENDS.test(ch)) yield at
    joined = ch === '\u200d'
    at += ch.length
  }
  if (at > 0) yield at
}

// The character boundaries of `text`, found only as far as they are asked for: a title of
// megabytes shows four lines and costs no more. `offset(i)` is the code unit offset where
// character i starts (the text's length after the last one, undefined further on); `left(start,
// n)` is how many characters there are from character `start` on, counted no further than n.
function characterBounds(text) {
  const offsets = [0]
  const ends = characterEnds(text)
  let finished = false
  const offset = (i) => {
    while (!finished && offsets.length <= i) {
      const next = ends.next()
      if (next.done) finished = true
      else offsets.push(next.value)
    }
    return offsets[i]
  }
  const left = (start, n) => (offset(start + n) !== undefined ? n : Math.max(0, offsets.length - 1 - start))
  return { offset, left }
}

/**
 * How many characters of `text` from character `start` make the next line (at least one, so a
 * character wider than the line stands alone): the longest run that measures at most `width`.
 * The run is found by doubling its length until it no longer fits and then halving the gap, so a
 * line of k characters costs about 2 log k measurements of at most 2k characters. Walking one
 * character at a time measured every prefix, and characters that take no room (combining marks,
 * zero-width spaces) never ended a line, which made a long run of them cost the square of its
 * length.
 */
function lineLength(text, bounds, start, width, fits) {
  const from = bounds.offset(start)
  const runFits = (count) => fits(text.slice(from, bounds.offset(start + count)), width)
  let good = 1
  let bad
  for (;;) {
    const next = bounds.left(start, good * 2)
    if (next <= good) return good
    if (!runFits(next)) {
      bad = next
      break
    }
    good = next
  }
  while (bad - good > 1) {
    const mid = (good + bad) >>> 1
    if (runFits(mid)) good = mid
    else bad = mid
  }
  return good
}

/**
 * Cuts one paragraph into lines of at most `width` pixels, calling `take(line)` for each until it
 * answers false. A full line ends before the first character that does not fit.
 */
function eachLine(paragraph, width, fits, take) {
  const bounds = characterBounds(paragraph)
  for (let start = 0; bounds.left(start, 1) > 0;) {
    const length = lineLength(paragraph, bounds, start, width, fits)
    if (!take(paragraph.slice(bounds.offset(start), bounds.offset(start + length)))) return false
    start += length
  }
  return true
}

/**
 * Wraps a title into at most `maxLines` lines of at most `width` pixels. Each line break of the
 * text starts a new line; a line that is full ends before the character that does not fit. The
 * rest of a longer title is dropped without a mark.
 */
export function wrapTitleLines(text, size, bold, width, maxLines, measure = measureText) {
  const lines = []
  if (maxLines <= 0) return lines
  const fits = (run, room) => measure(run, size, bold) <= room
  for (const raw of String(text ?? '').split(/\r?\n/)) {
    const piece = raw.trim()
    if (!piece) continue
    const more = eachLine(piece, width, fits, (line) => {
      lines.push(line)
      return lines.length < maxLines
    })
    if (!more) break
  }
  return lines
}

const SENTENCE_END = /(?<=[。！？；])/
export const CHUNK_LIMIT = 150

/**
 * Cuts a paragraph after each full-width stop into sentences and joins consecutive sentences into
 * chunks of at most 150 UTF-16 code units; a longer sentence is a chunk of its own.
 */
export function groupSentences(paragraph) {
  const chunks = []
  let chunk = ''
  for (const sentence of String(paragraph).split(SENTENCE_END)) {
    if (!sentence) continue
    if (chunk === '') {
      chunk = sentence
    } else if (chunk.length + sentence.length <= CHUNK_LIMIT) {
      chunk += sentence
    } else {
      chunks.push(chunk)
      chunk = sentence
    }
  }
  if (chunk) chunks.push(chunk)
  return chunks
}

/**
 * A Markdown body as the poster's plain text: Markdown marks removed, paragraphs of at most 150
 * characters, one per line.
 */
export function posterPlainText(body) {
  // Far more than the longest poster holds; the rest is never drawn.
  let text = typeof body === 'string' ? body.slice(0, PLAIN_SOURCE_LIMIT) : ''
  text = text.replace(/```[\s\S]*?```/g, '\n\n')
  text = text.replace(/`([^`]*)`/g, '$1')
  text = replaceMarkdownLinks(text, true)
  text = replaceMarkdownLinks(text)
  // A run of blank lines is one paragraph break, so the line-start patterns below look at each
  // run once and not once for each of its lines.
  text = text.replace(/\r\n?|[\u2028\u2029]/g, '\n').replace(/\n\s*\n/g, '\n\n')
  // The leading white space may reach back over blank lines, so a heading or quote directly after
  // a blank line joins the paragraph before it.
  text = text.replace(/^\s*#{1,6}\s+/gm, '')
  text = text.replace(/^\s*>\s?/gm, '')
  text = text.replace(/^[ \t]*(?:-{3,}|\*{3,}|_{3,})[ \t]*$/gm, '')
  text = text.replace(/[*~]/g, '')
  const paragraphs = text
    .split(/\n\s*\n/)
    .map((p) => p.replace(/\s+/g, ' ').trim())
    .filter((p) => p !== '')
  return paragraphs.flatMap(groupSentences).join('\n')
}

/**
 * Lays the body's paragraphs out in lines of at most `width` pixels, an empty line between
 * paragraphs, at most `maxLines` lines in all. `truncated` tells that text was left out.
 */
export function layoutBodyLines(text, size, bold, width, maxLines, measure = measureText) {
  const lines = []
  const fits = (run, room) => measure(run, size, bold) <= room
  const paragraphs = String(text ?? '')
    .split(/\r?\n/)
    .map((p) => p.trim())
    .filter((p) => p !== '')
  for (let i = 0; i < paragraphs.length; i++) {
    if (i > 0 && lines.length > 0) {
      if (lines.length + 1 > maxLines) return { lines, truncated: true }
      lines.push('')
    }
    const whole = eachLine(paragraphs[i], width, fits, (line) => {
      if (lines.length + 1 > maxLines) return false
      lines.push(line)
      return true
    })
    if (!whole) return { lines, truncated: true }
  }
  return { lines, truncated: false }
}

/** The last visible line of a cut body: trailing stops and blanks give way to "…". */
export function ellipsize(line) {
  return `${line.replace(/[，。；、,. ]+$/u, '')}…`
}

function pad2(n) {
  return String(n).padStart(2, '0')
}

function parseTime(text) {
  const date = new Date(typeof text === 'string' ? text : '')
  return Number.isNaN(date.getTime()) ? null : date
}

/** "YYYY-MM-DD HH:MM" in local time, or the empty text for a text that is no date. */
export function formatPosterTime(createdAt) {
  const d = parseTime(createdAt)
  if (!d) return ''
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`
}

/** The product page with the poster's campaign query for a message id (0 when not a number). */
export function posterLink(id) {
  const n = typeof id === 'number' && Number.isFinite(id) ? id : 0
  return `${PRODUCT_PAGE}?utm_source=poster&utm_medium=longimage&utm_campaign=msg-${n}`
}

/** The client the poster invites to install: the one for the platform the page runs on. */
export function platformLabel(userAgent = globalThis.navigator?.userAgent ?? '') {
  const ua = String(userAgent)
  if (/linux|x11/i.test(ua)) return 'Linux 客户端'
  if (/mac|iphone|ipad/i.test(ua)) return 'macOS 客户端'
  return 'Windows 客户端'
}

/** The poster input of a message. */
export function posterInput(message) {
  const m = message ?? {}
  return { id: m.id, title: m.title, body: m.body, level: m.level, createdAt: m.created_at }
}

export const SUMMARY_LIMIT = 120

/** The text that goes with a shared message: title, channel and time, summary, invitation. */
export function buildShareText(input, channelName) {
  const title = String(input?.title ?? '').trim()
  const summary = posterPlainText(input?.body).replace(/\s+/g, ' ').trim().slice(0, SUMMARY_LIMIT)
  const parts = [input?.level === 'urgent' ? `【紧急】${title}` : title]
  const meta = [channelName ?? '', formatPosterTime(input?.createdAt)].filter((s) => s !== '').join(' · ')
  if (meta) parts.push(meta)
  if (summary) parts.push(summary.length === SUMMARY_LIMIT ? `${summary}…` : summary)
  parts.push(`更多实时资讯，${platformLabel()}免费获取：${posterLink(input?.id)}`)
  return parts.join('\n\n')
}

/** "分享-ID-YYYYMMDD-HHMMSS.png" in local time. */
export function posterFileName(id, now = new Date()) {
  const date = `${now.getFullYear()}${pad2(now.getMonth() + 1)}${pad2(now.getDate())}`
  const time = `${pad2(now.getHours())}${pad2(now.getMinutes())}${pad2(now.getSeconds())}`
  return `分享-${id}-${date}-${time}.png`
}

/**
 * Where every part of a poster goes, for the title and body lines that fit. `full` is the long
 * image: as tall as the body needs, at most MAX_HEIGHT.
 */
export function posterGeometry(titleLineCount, full, layoutBody) {
  const titleBottom = TITLE_TOP + TITLE_STEP * titleLineCount + 26
  const bodyTop = titleBottom + 44
  let footerTop = STORY_HEIGHT - FOOTER_BLOCK
  let bodyLimit = footerTop - 44
  let height = STORY_HEIGHT
  let body
  if (!full) {
    body = layoutBody(Math.max(3, Math.floor((bodyLimit - bodyTop) / BODY_STEP)))
  } else {
    const tallestLimit = MAX_HEIGHT - FOOTER_BLOCK - 60
    body = layoutBody(Math.max(3, Math.floor((tallestLimit - bodyTop) / BODY_STEP)))
    height = body.truncated
      ? MAX_HEIGHT
      : Math.max(1280, bodyTop + body.lines.length * BODY_STEP + 60 + FOOTER_BLOCK)
    footerTop = height - FOOTER_BLOCK
    bodyLimit = footerTop - 44
  }
  return { titleBottom, bodyTop, footerTop, bodyLimit, height, body }
}
