// The JSON text of a command message with byte arrays, written in a worker where the page has
// workers (inline otherwise), and handed over in pieces: a poster or
// an avatar runs to megabytes of digits, and neither writing them nor posting them at once may
// hold the page.

import { assembleMessage, messageMembers, readBlobs } from './bytes_text.js'

// Small enough that posting one (the web view copies it) takes the page a few milliseconds.
export const PIECE_CHARS = 1 << 18

function cut(text) {
  const pieces = []
  for (let at = 0; at < text.length; at += PIECE_CHARS) pieces.push(text.slice(at, at + PIECE_CHARS))
  return pieces.length > 0 ? pieces : ['']
}

// A queue that the worker's pieces fill and the caller drains in order.
function pieceQueue() {
  const ready = []
  let waiter = null
  let ended = false
  let failure = null
  const wake = () => {
    const w = waiter
    waiter = null
    w?.()
  }
  return {
    push(piece) {
      ready.push(piece)
      wake()
    },
    end() {
      ended = true
      wake()
    },
    fail(err) {
      failure = err
      wake()
    },
    async *drain() {
      for (;;) {
        if (ready.length > 0) {
          yield ready.shift()
          continue
        }
        if (failure) throw failure
        if (ended) return
        await new Promise((resolve) => {
          waiter = resolve
        })
      }
    },
  }
}

// The one worker that writes the texts, made on the first call that carries bytes and kept: a
// fresh worker a call paid for loading the module and for its script running cold. Each call's
// pieces are told apart by the call's number.
let shared = null

function textWorker() {
  if (shared) return shared
  let worker
  try {
    worker = new Worker(new URL('./bytes_text.worker.js', import.meta.url), { type: 'module' })
  } catch {
    return null
  }
  const calls = new Map()
  const own = { worker, calls, next: 1 }
  worker.onmessage = (event) => {
    const { id, piece, last, error } = event.data ?? {}
    const queue = calls.get(id)
    if (!queue) return
    if (typeof piece === 'string') queue.push(piece)
    if (error !== undefined) queue.fail(new Error(error))
    else if (last) queue.end()
    if (error !== undefined || last) calls.delete(id)
  }
  worker.onerror = (event) => {
    event?.preventDefault?.()
    // The bytes went with the worker: its calls fail rather than send what is left of them, and
    // the next call makes a new one.
    if (shared === own) shared = null
    worker.terminate()
    for (const queue of calls.values()) queue.fail(new Error(event?.message || 'worker failed'))
    calls.clear()
  }
  shared = own
  return own
}

/**
 * The JSON text of {cmd, args}, in order, as pieces of at most PIECE_CHARS characters; `args` may
 * hold Uint8Array or Blob members, which become arrays of numbers 0..255.
 */
export async function* messagePieces(cmd, args) {
  const members = messageMembers(args)
  const writer = typeof Worker === 'function' ? textWorker() : null
  if (!writer) {
    yield* cut(assembleMessage(cmd, await readBlobs(members)))
    return
  }
  const queue = pieceQueue()
  const id = writer.next++
  writer.calls.set(id, queue)
  // The byte arrays' buffers move to the worker rather than being copied (megabytes, on the
  // page's thread): the caller's arrays are left empty.
  const moved = members
    .map(([, value]) => value)
    .filter((v) => v instanceof Uint8Array && v.byteOffset === 0 && v.byteLength === v.buffer.byteLength)
    .map((v) => v.buffer)
  try {
    writer.worker.postMessage({ id, cmd: String(cmd), members, pieceChars: PIECE_CHARS }, [...new Set(moved)])
    yield* queue.drain()
  } finally {
    // A caller that stopped early leaves the rest of its pieces unread.
    writer.calls.delete(id)
  }
}
