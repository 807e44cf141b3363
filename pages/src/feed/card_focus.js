// Focus back on a message's card (after the reader closes): the windowed list may have let the
// card go from the document, so the list says how to bring one back. And focus to the list from
// the workspace's skip link.

let revealer = null
let listFocuser = null

/** Set by the list while it is mounted; `reveal(id)` resolves with the card element or null. */
export function setCardRevealer(reveal) {
  revealer = reveal
  return () => {
    if (revealer === reveal) revealer = null
  }
}

/** Set by the list while it is mounted: `focus()` puts focus on the list's Tab stop. */
export function setListFocuser(focus) {
  listFocuser = focus
  return () => {
    if (listFocuser === focus) listFocuser = null
  }
}

/** Puts focus on the list: its chosen card, or the list itself while it has none. */
export function focusList() {
  listFocuser?.()
}

/** Focuses the card of message `id` when the list shows it; resolves whether it did. */
export async function focusCard(id) {
  const card = revealer ? await revealer(id) : null
  if (!card) return false
  card.focus()
  return true
}
