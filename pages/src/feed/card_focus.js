// Focus back on a message's card (after the reader closes): the windowed list may have let the
// card go from the document, so the list says how to bring one back. Focus to the list from the
// workspace's skip link, and to the list's region after a sign-in.

let revealer = null
let listFocuser = null
let regionFocuser = null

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

/** Set by the list while it is mounted: `focus()` puts focus on the list's region. */
export function setRegionFocuser(focus) {
  regionFocuser = focus
  return () => {
    if (regionFocuser === focus) regionFocuser = null
  }
}

/**
 * After a sign-in, once the workspace has loaded: focus on the list's region, which its heading
 * names ("全部资讯"), so that a screen reader says where the user now is. Focus the user has
 * already put somewhere stays there.
 */
export function focusWorkspace() {
  const active = document.activeElement
  if (active && active !== document.body) return
  regionFocuser?.()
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
