// What the search box matches a listed message against: its title and its body's plain text, in
// lower case. Made once per message and kept with it (messages are never changed in place; an
// update lists a new copy), so a keystroke only looks for the typed text in texts made before.
// Making one is the costly part (a body's Markdown marks stripped, all of it lowered), so the
// list's messages are prepared as they are listed: short bodies at once, long ones by a worker
// (one in each task of its own where no worker can be made), so a long message delays neither
// its arrival nor a keystroke, nor holds the page while it is prepared.
import { searchTextOf } from './search_text_of.js'

const texts = new WeakMap()

// Bodies up to this length are prepared as they are listed: well under a millisecond each.
export const PREPARED_AT_ONCE = 16 * 1024

/** The text the search filter looks in: title and plain body, lower case. */
export function searchText(message) {
  let text = texts.get(message)
  if (text === undefined) {
    text = searchTextOf(message.title, message.body)
    texts.set(message, text)
  }
  return text
}

/** Whether a message's search text is made already. */
export function hasSearchText(message) {
  return texts.has(message)
}

const bodyLength = (message) => (typeof message.body === 'string' ? message.body.length : 0)

// Long bodies on their way: with the worker, by request number; without one, in a queue that
// a task at a time works through, newest first.
const pending = new WeakSet()
let queue = []
let timer = null

// The one worker that makes long bodies' texts, made on the first long body and kept.
let shared = null

function textWorker() {
  if (shared) return shared
  if (typeof Worker !== 'function') return null
  let worker
  try {
    worker = new Worker(new URL('./search_text.worker.js', import.meta.url), { type: 'module' })
  } catch {
    return null
  }
  const own = { worker, waiting: new Map(), next: 1 }
  worker.onmessage = (event) => {
    const { id, text } = event.data ?? {}
    const message = own.waiting.get(id)
    own.waiting.delete(id)
    if (message === undefined) return
    pending.delete(message)
    if (typeof text === 'string' && !texts.has(message)) texts.set(message, text)
  }
  worker.onerror = (event) => {
    event?.preventDefault?.()
    // What it had not answered is made on a keystroke that needs it, or sent again with the next
    // list to a new worker.
    if (shared === own) shared = null
    worker.terminate()
    for (const message of own.waiting.values()) pending.delete(message)
    own.waiting.clear()
  }
  shared = own
  return own
}

function nextInQueue() {
  timer = null
  const message = queue.pop()
  if (message === undefined) return
  pending.delete(message)
  searchText(message)
  if (queue.length > 0) timer = setTimeout(nextInQueue, 0)
}

/**
 * Prepares the search texts of a list: the short ones now, the long ones by the worker (or one a
 * task afterwards). A message already on its way is not asked for again.
 */
export function prepareSearchTexts(list) {
  const writer = textWorker()
  for (const message of list) {
    if (message === null || typeof message !== 'object' || texts.has(message) || pending.has(message)) continue
    if (bodyLength(message) <= PREPARED_AT_ONCE) {
      searchText(message)
      continue
    }
    pending.add(message)
    if (writer) {
      const id = writer.next++
      writer.waiting.set(id, message)
      writer.worker.postMessage({ id, title: message.title, body: message.body })
    } else {
      queue.push(message)
    }
  }
  if (queue.length > 0 && timer === null) timer = setTimeout(nextInQueue, 0)
}

/** Drops the long bodies still on their way (the workspace goes). */
export function stopPreparingSearchTexts() {
  if (timer !== null) clearTimeout(timer)
  timer = null
  for (const message of queue) pending.delete(message)
  queue = []
  if (shared) {
    for (const message of shared.waiting.values()) pending.delete(message)
    shared.waiting.clear()
  }
}
