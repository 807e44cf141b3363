// Holding the card the reader looks at while the list changes under them: the card at the top
// of the view stays where it was when messages come in above it, the banner appears or goes, or
// measured heights replace estimated ones. A reader near the top of the list (less than 120 px
// down) is brought back to the top when the list changes, so that a new message shows there, as
// a live feed's reader expects; one further down keeps their place. So does one who reads a card
// (the reader is open over the list) or holds one with keyboard focus (its ring shown), also at
// the very top: a card moved by a whole card's height under them is lost to them.
import { nextTick, watch } from 'vue'
import { anchorShift, findAnchor } from './anchor.js'

// Below this the pane is near its top.
const NEAR_TOP_PX = 120

/**
 * For the list `cards` shown in the scrolling `paneEl`, its cards the children of `listEl`, below
 * `banner`, windowed by `windowed` (useWindowedList). `holdsStill()` answers whether the cards
 * must hold still wherever the pane is (a card is being read or has focus). Call `settle` after
 * the page changed on its own, `readerScrolled` on every scroll event and `start` once mounted.
 */
export function useHeldAnchor(cards, banner, paneEl, listEl, windowed, holdsStill = () => false) {
  const { offsets, listTop } = windowed
  const updateRange = windowed.update

  // The card at the top of the view (and a few after it), remembered where the reader put it:
  // after their scrolling, not after the list's own corrections, so that whole-pixel scroll
  // positions do not add up to a drift over many corrections.
  let anchor = null
  // The scroll position the last correction left, to tell its scroll event from the reader's.
  let heldScrollTop = null
  // Whether the list changed under a reader away from its top, or one who must not lose their
  // card: only then is the card held.
  let holdForChange = false

  function cardBoxes(list) {
    const boxes = []
    for (const element of list.children) {
      const rect = element.getBoundingClientRect()
      boxes.push({ id: Number(element.dataset.id), top: rect.top, bottom: rect.bottom })
    }
    return boxes
  }

  function rememberAnchor() {
    const pane = paneEl.value
    const list = listEl.value
    anchor = pane && list ? findAnchor(pane.getBoundingClientRect().top, cardBoxes(list)) : null
  }

  // Scrolls the remembered card back to where it was. False when it is not in the document: far
  // from the window after many cards came in above it, or no longer listed.
  function holdAnchor() {
    const pane = paneEl.value
    const list = listEl.value
    if (!anchor || !pane || !list) return true
    const shift = anchorShift(anchor, pane.getBoundingClientRect().top, cardBoxes(list))
    if (shift === null) return false
    if (Math.abs(shift) >= 0.5) {
      pane.scrollTop = Math.round(pane.scrollTop + shift)
      heldScrollTop = pane.scrollTop
    }
    return true
  }

  // For a remembered card outside the window: scrolls to where the measured and estimated
  // heights place it, so that the window takes it in and the next pass can place it exactly.
  function scrollNearAnchor() {
    const pane = paneEl.value
    const listed = cards.value
    for (const { id, offset } of anchor) {
      const index = listed.findIndex((m) => m.id === id)
      if (index < 0) continue
      pane.scrollTop = Math.round(listTop() + offsets.value[index] - offset)
      heldScrollTop = pane.scrollTop
      updateRange()
      return true
    }
    return false
  }

  // After the page shows a change: the remembered card back in place, the window following it.
  function settle() {
    if (anchor && holdAnchor()) {
      updateRange()
      // The window may now show other cards above the held one (messages that came in shift
      // which cards its places hold), of other heights: once they are drawn, the card is held
      // again.
      nextTick(holdAnchor)
      return
    }
    if (anchor && scrollNearAnchor()) {
      nextTick(() => {
        if (!holdAnchor()) rememberAnchor()
        updateRange()
      })
      return
    }
    updateRange()
    rememberAnchor()
  }

  // Before a change of the list (or of the banner above it) reaches the page: whether the reader
  // is away from the top of the list, or must keep their card.
  let listedCount = 0
  watch([cards, banner], ([list], [before]) => {
    windowed.forgetGone(list)
    const pane = paneEl.value
    holdForChange = Boolean(pane) && (pane.scrollTop >= NEAR_TOP_PX || holdsStill())
    if (holdForChange && !anchor) rememberAnchor()
    // The cards in view are drawn again where they are, not the messages that took their places
    // in the list (a burst above them would have those drawn and then dropped in one frame).
    if (holdForChange && before !== list) windowed.keepShown(before, list)
  })
  // After it: the card the reader looked at back in place. A list that grows or shrinks under a
  // reader near the top starts from its top again, so a new message shows there.
  watch(
    [cards, banner],
    ([list]) => {
      const pane = paneEl.value
      if (!holdForChange) {
        anchor = null
        if (pane && list.length !== listedCount) pane.scrollTop = 0
      }
      listedCount = list.length
      holdForChange = false
      settle()
    },
    { flush: 'post' },
  )

  function readerScrolled(pane) {
    if (pane.scrollTop !== heldScrollTop) {
      heldScrollTop = null
      rememberAnchor()
    }
  }

  function start() {
    listedCount = cards.value.length
  }

  return { settle, readerScrolled, start }
}
