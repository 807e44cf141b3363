// Writes the JSON text of a command message that carries bytes (a picked file is read here
// too), off the page's thread, and hands it back in pieces (the text of a poster or an avatar
// runs to megabytes).

import { assembleMessage, readBlobs } from './bytes_text.js'

self.onmessage = async (event) => {
  const { cmd, members, pieceChars } = event.data ?? {}
  try {
    const text = assembleMessage(cmd, await readBlobs(members))
    for (let at = 0; at + pieceChars < text.length; at += pieceChars) {
      self.postMessage({ piece: text.slice(at, at + pieceChars), last: false })
    }
    const rest = text.length === 0 ? 0 : Math.floor((text.length - 1) / pieceChars) * pieceChars
    self.postMessage({ piece: text.slice(rest), last: true })
  } catch (err) {
    self.postMessage({ error: String(err?.message ?? err) })
  }
}
