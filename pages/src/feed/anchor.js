// Keeping the card a reader is looking at where it is while the list changes above it (new
// messages, a card that grows or shrinks, one taken away). WebKit has no scroll anchoring of
// its own, so the list remembers the card at the top of the view and scrolls it back after
// each change. Positions are viewport pixels, as getBoundingClientRect gives them.

// How many cards below the top one are remembered too: if the top card itself leaves the list
// (a recall), the next one still listed is held instead.
const SPARE_CARDS = 2

// The card at the top of the view (the first one not wholly above `viewTop`) and the few after
// it, each with its distance from `viewTop`; null when no card is in or below the view.
// `boxes` are the cards in document order, as {id, top, bottom}.
export function findAnchor(viewTop, boxes) {
  const found = []
  for (const box of boxes) {
    if (box.bottom <= viewTop) continue
    found.push({ id: box.id, offset: box.top - viewTop })
    if (found.length > SPARE_CARDS) break
  }
  return found.length > 0 ? found : null
}

// How far to scroll down (negative: up) so that the first remembered card still among `boxes`
// is back at its distance from `viewTop`; null when none of them is there.
export function anchorShift(anchor, viewTop, boxes) {
  for (const { id, offset } of anchor) {
    const box = boxes.find((b) => b.id === id)
    if (box) return box.top - viewTop - offset
  }
  return null
}
