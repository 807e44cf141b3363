// Keys of a list that is one Tab stop (the feed's cards, the timeline's items, the settings
// menu's items): the arrows, Home and End move between the items, Enter and Space open one.

/**
 * Where a key moves in a list of `count` items from `index`: the new index, or null when the key
 * does not move. `wrap` (menus) goes round from the last item to the first and back.
 */
export function stepIndex(key, index, count, { wrap = false } = {}) {
  if (count <= 0) return null
  const last = count - 1
  switch (key) {
    case 'ArrowDown':
      if (index < last) return index + 1
      return wrap ? 0 : null
    case 'ArrowUp':
      if (index > 0) return index - 1
      return wrap ? last : null
    case 'Home':
      return 0
    case 'End':
      return last
    default:
      return null
  }
}

/** Whether a key press opens the item it is pressed on. */
export function isActivationKey(event) {
  return event.key === 'Enter' || event.key === ' ' || event.key === 'Spacebar'
}

/** Presses with a modifier (or during an input method's composition) are left to others. */
export function withModifier(event) {
  return event.altKey || event.ctrlKey || event.metaKey || event.isComposing
}

/**
 * The key handler of a list whose items (matching `selector`, with their id in data-id) open on
 * Enter or Space: `ids()` gives the ordered ids, `move(index)` brings focus to another item and
 * `open(id)` opens one. Only a press on the item itself opens it; the arrows also work from a
 * control inside an item.
 */
export function listKeyHandler({ selector, ids, move, open }) {
  return (event) => {
    if (withModifier(event)) return
    const element = event.target.closest?.(selector)
    if (!element) return
    const id = Number(element.dataset.id)
    if (isActivationKey(event)) {
      if (event.target !== element) return
      event.preventDefault()
      open(id)
      return
    }
    const list = ids()
    const next = stepIndex(event.key, list.indexOf(id), list.length)
    if (next === null) return
    event.preventDefault()
    move(next)
  }
}

/** Focus on an item the keys moved to, scrolled just into view. */
export function focusItem(element) {
  if (!element) return
  element.focus({ preventScroll: true })
  element.scrollIntoView?.({ block: 'nearest' })
}
