// The program fetches a picture the page asked the picture routes for until it arrives, and the
// engine goes on waiting for it after its element has left the page. So when a part of the page
// goes (the reader, a card), the pictures it was still waiting for are given up, unless the page
// still shows the same picture elsewhere.
import { dropPicture } from './bridge.js'

const ROUTED = /^app:\/\/localhost\/(?:picture|avatar|qr-code)\?/

/** The addresses of the routed pictures under `root` that have not arrived yet. */
export function unfinishedPictures(root) {
  if (!root?.querySelectorAll) return []
  const pending = new Set()
  for (const img of root.querySelectorAll('img')) {
    if (!img.complete && ROUTED.test(img.src)) pending.add(img.src)
  }
  return [...pending]
}

/**
 * Gives up each of `addresses` that no picture of `doc` shows any more, those under `leaving` (a
 * part of the page on its way out, which may still fade) aside.
 */
export function dropPictures(addresses, leaving = null, doc = document) {
  const shown = new Set()
  for (const img of doc.querySelectorAll('img')) {
    if (!leaving?.contains(img)) shown.add(img.src)
  }
  // Last first: the pictures further down still wait for their turn and go without a request,
  // before those under way make room for them.
  for (const address of [...addresses].reverse()) {
    if (shown.has(address)) continue
    dropPicture(address).catch(() => {
      // A page that cannot tell only keeps the fetch going until it ends by itself.
    })
  }
}

/**
 * For a part of the page about to go (a component's teardown): its pictures still on their way
 * are given up, once what comes in its place is in.
 */
export function dropWhenGone(root) {
  const pending = unfinishedPictures(root)
  if (pending.length > 0) setTimeout(() => dropPictures(pending, root), 0)
}
