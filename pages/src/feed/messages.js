// The message lists' pure helpers: rows copied into one shape, merged into an id-ascending list,
// and their age. No state of their own (the search filter's texts are in search_text.js).
import { dedupeById, sortById } from '../format.js'

const FRESH_MS = 300000

export function lowerBound(list, id) {
  let lo = 0
  let hi = list.length
  while (lo < hi) {
    const mid = (lo + hi) >>> 1
    if (list[mid].id < id) lo = mid + 1
    else hi = mid
  }
  return lo
}

// A command's answer reaches the page as objects the web view builds one by one, each with an
// internal shape of its own (about a dozen engine records a message, held for as long as the
// message is listed, which the live list is all day). Copied into one literal of the message's
// fields, every message shares one shape; a field the literal does not name is kept as well.
function messageRow(row) {
  if (row === null || typeof row !== 'object' || Array.isArray(row)) return row
  const message = messageFields(row, row.type)
  for (const key of Object.keys(row)) {
    if (!Object.hasOwn(message, key)) message[key] = row[key]
  }
  return message
}

// The message's own fields of `row`, in one literal, with `type` as its type.
function messageFields(row, type) {
  return {
    id: row.id,
    title: row.title,
    body: row.body,
    link: row.link,
    channel_id: row.channel_id,
    level: row.level,
    type,
    images: row.images,
    cover: row.cover,
    audio: row.audio,
    is_recalled: row.is_recalled,
    created_at: row.created_at,
  }
}

/** The message a new-message event gives, which holds the message's fields and nothing else. */
export function eventMessage(event) {
  return messageFields(event, 'message')
}

/** The message rows of a command's answer (no list: none). */
export function messageRows(rows) {
  return Array.isArray(rows) ? rows.map(messageRow) : []
}

/**
 * Merges rows into an id-ascending list. `newWins`: the list followed by the rows, so a row
 * replaces a listed copy (first page, live message); otherwise the rows followed by the list,
 * so the listed copy survives (older page).
 */
export function mergeMessages(list, rows, newWins) {
  const combined = newWins ? [...list, ...rows] : [...rows, ...list]
  return sortById(dedupeById(combined))
}

/** Index of message `id` in an id-ascending list, or -1. */
export function indexById(list, id) {
  const at = lowerBound(list, id)
  return at < list.length && list[at].id === id ? at : -1
}

// One live message into an ascending list, in place: the same result as
// mergeMessages(list, [message], true) without sorting the whole list again.
export function putById(list, message) {
  const at = lowerBound(list, message.id)
  if (at < list.length && list[at].id === message.id) list[at] = message
  else list.splice(at, 0, message)
}

export function parseTime(text) {
  if (typeof text !== 'string' || text === '') return NaN
  return Date.parse(text)
}

/** Whether a new message is recent enough to be listed and alerted (at most 5 minutes old). */
export function isFreshMessage(message, now = Date.now()) {
  const time = parseTime(message?.created_at ?? '')
  if (Number.isNaN(time)) return true
  return now - time <= FRESH_MS
}
