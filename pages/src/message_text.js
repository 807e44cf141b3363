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
        await new Promise((resolve) => { waiter = resolve })
      }
    },
  }
}

/**
 * The JSON text of {cmd, args}, in order, as pieces of at most PIECE_CHARS characters; `args` may
 * hold Uint8Array or Blob members, which become arrays of numbers 0..255.
 */
export async function* messagePieces(cmd, args) {
  const members = messageMembers(args)
  let worker = null
  if (typeof Worker === 'function') {
    try {
      worker = new Worker(new URL('./bytes_text.worker.js', import.meta.url), { type: 'module' })
    } catch {
      worker = null
    }
  }
  if (!worker) {
    yield* cut(assembleMessage(cmd, await readBlobs(members)))
    return
  }
  const queue = pieceQueue()
  worker.onmessage = (event) => {
    const { piece, last, error } = event.data ?? {}
    if (typeof piece === 'string') queue.push(piece)
    if (error !== undefined) queue.fail(new Error(error))
    else if (last) queue.end()
  }
  worker.onerror = (event) => {
    event?.preventDefault?.()
    // The bytes went with the worker: the call fails rather than send what is left of them.
    queue.fail(new Error(event?.message || 'worker failed'))
  }
  // The byte arrays' buffers move to the worker rather than being copied (megabytes, on the
  // page's thread): the caller's arrays are left empty.
  const moved = members.map(([, value]) => value)
    .filter((v) => v instanceof Uint8Array && v.byteOffset === 0 && v.byteLength === v.buffer.byteLength)
    .map((v) => v.buffer)
  worker.postMessage({ cmd: String(cmd), members, pieceChars: PIECE_CHARS }, [...new Set(moved)])
  try {
    yield* queue.drain()
  } finally {
    worker.terminate()
  }
}
