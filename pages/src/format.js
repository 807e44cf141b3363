// Display helpers shared by the pages: plain text of a Markdown body, channel names, and the
// id-ordered list operations the live list is built from.

const MARKDOWN_MARKS = /[#>*_~`]/g
const WHITE_SPACE_RUN = /\s+/g

/**
 * Every `[label](target)` of a text (every `![label](target)` with `image`) replaced by its label
 * (by nothing), label and target ending at their first `]` and `)` as in the regular expressions
 * /!?\[([^\]]*)\]\([^)]*\)/g. Written out because those expressions take time growing with the
 * square of a text full of unclosed brackets; this takes one pass.
 */
export function replaceMarkdownLinks(text, image = false) {
  const open = image ? '![' : '['
  let out = ''
  let copied = 0
  let at = 0
  for (;;) {
    const start = text.indexOf(open, at)
    if (start < 0) break
    const close = text.indexOf(']', start + open.length)
    // No later opening finds a closing bracket or parenthesis either.
    if (close < 0) break
    if (text[close + 1] !== '(') {
      // Every opening before `close` ends at the same bracket and fails the same way.
      at = close + 1
      continue
    }
    const end = text.indexOf(')', close + 2)
    if (end < 0) break
    out += text.slice(copied, start)
    if (!image) out += text.slice(start + 1, close)
    copied = at = end + 1
  }
  return copied === 0 ? text : out + text.slice(copied)
}

// How much of a body its excerpts and estimates look at: more than any card or summary shows,
// and little enough that no body makes them slow.
export const PLAIN_SOURCE_LIMIT = 64 * 1024

/**
 * The readable text of a Markdown body: pictures dropped, links reduced to their label, the
 * emphasis and heading marks removed, white space collapsed and trimmed.
 */
export function toPlainText(text) {
  if (text === undefined || text === null) return ''
  return replaceMarkdownLinks(replaceMarkdownLinks(String(text), true))
    .replace(MARKDOWN_MARKS, '')
    .replace(WHITE_SPACE_RUN, ' ')
    .trim()
}

/** The first `length` characters of a body's plain text, from a bounded part of the body. */
export function plainExcerpt(text, length) {
  if (text === undefined || text === null) return ''
  return toPlainText(String(text).slice(0, PLAIN_SOURCE_LIMIT)).slice(0, length)
}

export const UNCATEGORISED = '未分类'

/** The name of channel `id` in `channels`; "未分类" for no id or an unknown one. */
export function channelName(channels, id) {
  if (id === undefined || id === null) return UNCATEGORISED
  const list = Array.isArray(channels) ? channels : []
  const channel = list.find((c) => c && c.id === id)
  return channel ? channel.name : UNCATEGORISED
}

/** Sorts a list of records ascending by id, in place; returns the list. */
export function sortById(list) {
  return list.sort((a, b) => a.id - b.id)
}

/**
 * One entry per id: each id stays where it first occurred and takes the value of its last
 * occurrence. Returns a new list.
 */
export function dedupeById(list) {
  const at = new Map()
  const out = []
  for (const item of list) {
    const index = at.get(item.id)
    if (index === undefined) {
      at.set(item.id, out.length)
      out.push(item)
    } else {
      out[index] = item
    }
  }
  return out
}

// ---- display formatters of the workspace views ----

const pad2 = (n) => String(n).padStart(2, '0')

// Date-time texts from the service and the cache; anything Date cannot read is "unparsable".
function parseDateTime(text) {
  if (text === undefined || text === null || text === '') return null
  const date = new Date(text)
  return Number.isNaN(date.getTime()) ? null : date
}

const sameLocalDay = (a, b) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()

const hhmm = (date) => `${pad2(date.getHours())}:${pad2(date.getMinutes())}`

/** "HH:MM" today, "昨天 HH:MM" yesterday, else "M月D日 HH:MM"; an unreadable text unchanged. */
export function formatMessageTime(text, now = new Date()) {
  const date = parseDateTime(text)
  if (!date) return text
  if (sameLocalDay(date, now)) return hhmm(date)
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1)
  if (sameLocalDay(date, yesterday)) return `昨天 ${hhmm(date)}`
  return `${date.getMonth() + 1}月${date.getDate()}日 ${hhmm(date)}`
}

/** "HH:MM", or "--:--" when the text cannot be read. */
export function formatTimeOfDay(text) {
  const date = parseDateTime(text)
  return date ? hhmm(date) : '--:--'
}

/** Seconds as "M:SS" (minutes unbounded, no hours). */
export function formatClock(seconds) {
  if (!Number.isFinite(seconds) || !(seconds > 0)) return '0:00'
  const whole = Math.floor(seconds)
  return `${Math.floor(whole / 60)}:${pad2(whole % 60)}`
}

/** "1.5 MB" from 1 MiB up, else at least "1 KB"; empty for 0 or nothing. */
export function formatFileSize(bytes) {
  const n = Number(bytes)
  if (!n || !Number.isFinite(n)) return ''
  if (n >= 1048576) return `${(n / 1048576).toFixed(1)} MB`
  return `${Math.max(1, Math.round(n / 1024))} KB`
}

/**
 * Reading time in whole minutes, at least 1 (400 characters a minute). A very long body is
 * estimated from its first part.
 */
export function readingMinutes(body) {
  const text = body === undefined || body === null ? '' : String(body)
  let length = toPlainText(text.slice(0, PLAIN_SOURCE_LIMIT)).length
  if (text.length > PLAIN_SOURCE_LIMIT) length *= text.length / PLAIN_SOURCE_LIMIT
  return Math.max(1, Math.round(length / 400))
}

/**
 * The one rule for a media address the service gives (avatars, covers, audio, the WeChat QR
 * picture): an absolute http(s) or data: address stays as it is (any case of the scheme); any other
 * is a path on the server, joined to the server's base URL with exactly one slash between. Nothing
 * gives an empty text.
 */
export function resolveMediaUrl(address, baseUrl) {
  if (address === undefined || address === null || address === '') return ''
  const text = String(address)
  if (/^(?:https?:\/\/|data:)/i.test(text)) return text
  const base = String(baseUrl ?? '').replace(/\/+$/, '')
  return `${base}/${text.replace(/^\/+/, '')}`
}

const WEEKDAYS = ['星期日', '星期一', '星期二', '星期三', '星期四', '星期五', '星期六']

/** Today as "M月D日 星期X". */
export function todayLabel(now = new Date()) {
  return `${now.getMonth() + 1}月${now.getDate()}日 ${WEEKDAYS[now.getDay()]}`
}
