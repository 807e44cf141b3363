// What the search box matches a listed message against: its title and its body's plain text, in
// lower case. Made once per message and kept with it (messages are never changed in place; an
// update lists a new copy), so a keystroke only looks for the typed text in texts made before.
// Making one is the costly part (a body's Markdown marks stripped, all of it lowered), so the
// list's messages are prepared as they are listed: short bodies at once, long ones one in each
// task of their own afterwards, so a long message delays neither its arrival nor a keystroke.
import { toPlainText } from '../format.js'

const texts = new WeakMap()

// Bodies up to this length are prepared as they are listed: well under a millisecond each.
export const PREPARED_AT_ONCE = 16 * 1024

/** The text the search filter looks in: title and plain body, lower case. */
export function searchText(message) {
  let text = texts.get(message)
  if (text === undefined) {
    text = `${String(message.title ?? '')} ${toPlainText(message.body)}`.toLowerCase()
    texts.set(message, text)
  }
  return text
}

/** Whether a message's search text is made already. */
export function hasSearchText(message) {
  return texts.has(message)
}

const bodyLength = (message) => (typeof message.body === 'string' ? message.body.length : 0)

/**
 * Prepares the search texts of a list: the short ones now, the long ones one a task afterwards.
 * Answers a function that stops the work left. A new list replaces what an older one left.
 */
export function prepareSearchTexts(list) {
  const later = []
  for (const message of list) {
    if (message === null || typeof message !== 'object' || texts.has(message)) continue
    if (bodyLength(message) <= PREPARED_AT_ONCE) searchText(message)
    else later.push(message)
  }
  let timer = null
  const next = () => {
    timer = null
    const message = later.pop()
    if (message === undefined) return
    searchText(message)
    if (later.length > 0) timer = setTimeout(next, 0)
  }
  // The newest (the list's end) first.
  if (later.length > 0) timer = setTimeout(next, 0)
  return () => {
    if (timer !== null) clearTimeout(timer)
    timer = null
    later.length = 0
  }
}
