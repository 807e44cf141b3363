// Writes the JSON text of command messages that carry bytes (a picked file is read here too),
// off the page's thread, and hands each back in pieces as they are written (the text of a poster
// or an avatar runs to megabytes). One worker serves every call, so it is loaded and warmed once.

import { messageTextPieces, readBlobs } from './bytes_text.js'

self.onmessage = async (event) => {
  const { id, cmd, members, pieceChars } = event.data ?? {}
  try {
    for (const piece of messageTextPieces(cmd, await readBlobs(members), pieceChars)) {
      self.postMessage({ id, piece })
    }
    self.postMessage({ id, last: true })
  } catch (err) {
    self.postMessage({ id, error: String(err?.message ?? err) })
  }
}
