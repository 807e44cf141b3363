// The JSON text of a command message whose arguments carry bytes. The commands take bytes as a
// JSON array of numbers 0..255; for a picture of megabytes, a JavaScript array of one number per
// byte (and a JSON round trip of it) held the page for seconds. Here the digits are copied from a
// table of the 256 pieces "0," .. "255," into one buffer of ASCII and decoded once.

const SLOT = 4
const PIECES = new Uint8Array(256 * SLOT)
const LENGTHS = new Uint8Array(256)
for (let n = 0; n < 256; n++) {
  const piece = `${n},`
  LENGTHS[n] = piece.length
  for (let i = 0; i < piece.length; i++) PIECES[n * SLOT + i] = piece.charCodeAt(i)
}

// Every byte written is ASCII. UTF-8 reads it unchanged, and the engine keeps the result as a
// one-byte string (a "latin1" decoder is windows-1252, whose text the engine may widen).
const ascii = new TextDecoder('utf-8')

// Writes "N," for each of `bytes` into `out` from `at` (room for SLOT per byte and one slot of
// slack, so every piece is copied whole: its unused digits are overwritten by the next one) and
// answers where the text ends.
function writeDigits(bytes, out, at) {
  for (let i = 0; i < bytes.length; i++) {
    const from = bytes[i] * SLOT
    out[at] = PIECES[from]
    out[at + 1] = PIECES[from + 1]
    out[at + 2] = PIECES[from + 2]
    out[at + 3] = PIECES[from + 3]
    at += LENGTHS[bytes[i]]
  }
  return at
}

/** The JSON array text of `bytes` (a Uint8Array): "[137,80,...]"; "[]" when empty. */
export function bytesJsonText(bytes) {
  if (bytes.length === 0) return '[]'
  const out = new Uint8Array(bytes.length * SLOT + 1 + SLOT)
  out[0] = 0x5b
  const at = writeDigits(bytes, out, 1)
  out[at - 1] = 0x5d // the last comma becomes the closing bracket
  return ascii.decode(out.subarray(0, at))
}

/**
 * The JSON array text of `bytes` in pieces of at most `pieceChars` characters (at least 8), each
 * written as it is asked for: their concatenation is `bytesJsonText(bytes)`.
 */
export function* bytesJsonPieces(bytes, pieceChars) {
  if (bytes.length === 0) {
    yield '[]'
    return
  }
  // Each piece holds at most SLOT characters a byte, with room for the bracket before the
  // first and the slack of the last.
  const perPiece = Math.max(1, Math.floor(pieceChars / SLOT) - 1)
  const out = new Uint8Array(perPiece * SLOT + 1 + SLOT)
  for (let start = 0; start < bytes.length; start += perPiece) {
    let at = 0
    if (start === 0) out[at++] = 0x5b
    const end = Math.min(bytes.length, start + perPiece)
    at = writeDigits(bytes.subarray(start, end), out, at)
    if (end === bytes.length) out[at - 1] = 0x5d // the last comma becomes the closing bracket
    yield ascii.decode(out.subarray(0, at))
  }
}

// What the shell would read for any other value: reactive proxies become plain data, typed
// arrays nested deeper become number lists and undefined members are dropped.
function plainJson(value) {
  return JSON.stringify(value, (_key, v) =>
    ArrayBuffer.isView(v) && !(v instanceof DataView) ? Array.from(v) : v,
  )
}

// Bytes come as a Uint8Array, or as a Blob (a picked file) that is read where the text is written.
const isBytes = (v) => v instanceof Uint8Array || (typeof Blob === 'function' && v instanceof Blob)

/** True when an argument object holds bytes (a Uint8Array or a Blob) at its top level. */
export function carriesBytes(args) {
  if (!args || typeof args !== 'object') return false
  return Object.values(args).some(isBytes)
}

/**
 * The members of an argument object in order, each as [key, JSON text] or, for bytes, [key, the
 * Uint8Array or Blob]; undefined members are left out. Cheap: the bytes are not read.
 */
export function messageMembers(args) {
  const members = []
  for (const [key, value] of Object.entries(args ?? {})) {
    if (isBytes(value)) {
      members.push([key, value])
      continue
    }
    const text = plainJson(value)
    if (text !== undefined) members.push([key, text])
  }
  return members
}

/** `messageMembers`' list with its Blobs read into Uint8Arrays. */
export async function readBlobs(members) {
  return Promise.all(
    members.map(async ([key, value]) => [
      key,
      typeof value === 'string' || value instanceof Uint8Array ? value : new Uint8Array(await value.arrayBuffer()),
    ]),
  )
}

/** The JSON text of {cmd, args} from `messageMembers`' list (its Blobs read). */
export function assembleMessage(cmd, members) {
  const parts = members.map(
    ([key, value]) => `${JSON.stringify(key)}:${typeof value === 'string' ? value : bytesJsonText(value)}`,
  )
  return `{"cmd":${JSON.stringify(String(cmd))},"args":{${parts.join(',')}}}`
}

/**
 * The JSON text of {cmd, args} from `messageMembers`' list (its Blobs read), in pieces of at most
 * `pieceChars` characters, the byte arrays written as the pieces are asked for: the first is
 * ready long before the whole text would be.
 */
export function* messageTextPieces(cmd, members, pieceChars) {
  let pending = `{"cmd":${JSON.stringify(String(cmd))},"args":{`
  const flush = function* () {
    for (let at = 0; at < pending.length; at += pieceChars) yield pending.slice(at, at + pieceChars)
    pending = ''
  }
  for (const [i, [key, value]] of members.entries()) {
    pending += `${i > 0 ? ',' : ''}${JSON.stringify(key)}:`
    if (typeof value === 'string') {
      pending += value
      continue
    }
    yield* flush()
    yield* bytesJsonPieces(value, pieceChars)
  }
  pending += '}}'
  yield* flush()
}

/** The JSON text of the message {cmd, args}, bytes written by `bytesJsonText`. */
export async function commandMessageText(cmd, args) {
  return assembleMessage(cmd, await readBlobs(messageMembers(args)))
}
