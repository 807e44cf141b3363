// A long list in a scrolled pane with only the items near the visible part in the document; the
// rest is stood in for by padding of the same height (measured heights where an item has been
// shown, the average otherwise).
//
// The items in the document are drawn in a set of slots that is used again as the window moves:
// an item that stays keeps its slot, an item that comes in takes the slot of one that left. So
// scrolling through thousands of items patches a few dozen elements instead of building and
// dropping an element tree for every item on the way, which the web view gives back only long
// after the reader has stopped.
import { computed, reactive, ref } from 'vue'

/**
 * Keys for the items in the document, by id: an id that stays keeps its key, a new id takes a
 * key that came free (a new one when none did). `retired` ids (the item holding focus) never
 * hand their key on: when one leaves, its element goes with it.
 */
export function createSlotKeys() {
  let keyOf = new Map()
  let nextKey = 0
  // Keys of elements no item holds now, kept over calls: a window that shrinks and grows
  // again takes them back.
  const free = []
  return function keysFor(ids, retired = () => false) {
    const wanted = new Set(ids)
    for (const [id, key] of keyOf) {
      if (!wanted.has(id) && !retired(id)) free.push(key)
    }
    const next = new Map()
    for (const id of ids) {
      if (next.has(id)) continue
      let key = keyOf.get(id)
      if (key === undefined) key = free.length > 0 ? free.pop() : nextKey++
      next.set(id, key)
    }
    keyOf = next
    return next
  }
}

/**
 * `make(item)` remembered for the `limit` items asked for most recently: what the items in the
 * document need, not a copy for every item ever scrolled past or shown, which would grow with
 * the list all day.
 */
export function recentMemo(limit, make) {
  const kept = new Map()
  return (item) => {
    let value = kept.get(item)
    if (value === undefined) {
      value = make(item)
      if (kept.size >= limit) kept.delete(kept.keys().next().value)
    } else {
      kept.delete(item)
    }
    kept.set(item, value)
    return value
  }
}

/** First index whose item ends below `y` in the sorted `offsets` of `n` items (binary search). */
export function indexAt(offsets, n, y) {
  let lo = 0
  let hi = n
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (offsets[mid + 1] <= y) lo = mid + 1
    else hi = mid
  }
  return lo
}

/**
 * The window over `items` (a ref of objects with an `id`) shown in `paneEl` (the scrolled
 * element) inside `listEl` (the element holding the items, each with `data-id`).
 * Options: gap (px between items), estimate (px of an item never measured), overscan (px kept
 * in the document beyond each edge of the view), initial (items shown before the first
 * layout), onResized (after measured heights changed), retired (id -> whether its slot must
 * not be used again, see createSlotKeys).
 */
export function useWindowedList(items, paneEl, listEl, options) {
  const { gap, estimate, overscan, initial, onResized = () => {}, retired = () => false } = options
  const measured = new Map() // id -> height in px
  let measuredTotal = 0
  const layoutVersion = ref(0)
  const range = reactive({ start: 0, end: initial })
  // Index of the item at the top of the view.
  const viewIndex = ref(0)
  const keysFor = createSlotKeys()
  // The most items the window has held after a move.
  let size = 0

  function estimatedHeight() {
    return measured.size > 0 ? measuredTotal / measured.size : estimate
  }

  // offsets[i] is the top of item i inside the list; offsets[n] the end of the last gap.
  const offsets = computed(() => {
    layoutVersion.value
    const list = items.value
    const result = new Float64Array(list.length + 1)
    const guess = estimatedHeight()
    for (let i = 0; i < list.length; i++) {
      result[i + 1] = result[i] + (measured.get(list[i].id) ?? guess) + gap
    }
    return result
  })

  const rendered = computed(() => {
    const list = items.value
    const start = Math.min(range.start, list.length)
    const end = Math.min(Math.max(range.end, start), list.length)
    return { start, items: list.slice(start, end) }
  })

  const padding = computed(() => {
    const all = offsets.value
    const n = items.value.length
    const { start, items: shown } = rendered.value
    const end = start + shown.length
    return {
      paddingTop: `${all[start]}px`,
      paddingBottom: `${n > end ? all[n] - all[end] : 0}px`,
    }
  })

  /** Slot keys for the items in the document (`shown`: what the list draws, in order). */
  function slotKeys(shown) {
    return keysFor(
      shown.map((m) => m.id),
      retired,
    )
  }

  // Where the list starts inside the pane's scrolled content.
  function listTop() {
    const pane = paneEl.value
    return listEl.value.getBoundingClientRect().top - pane.getBoundingClientRect().top + pane.scrollTop
  }

  /** Moves the window to the pane's scroll position. */
  function update() {
    const pane = paneEl.value
    if (!pane || !listEl.value) return
    const n = items.value.length
    const all = offsets.value
    const top = pane.scrollTop - listTop()
    let start = indexAt(all, n, top - overscan)
    const first = indexAt(all, n, top)
    if (first !== viewIndex.value) viewIndex.value = first
    let end = Math.min(n, indexAt(all, n, top + pane.clientHeight + overscan) + 1)
    // The window holds on to as many items as it ever needed (taking in more of the overscan),
    // so that its size does not go down and up by one as item edges pass the view's, dropping
    // an element and building a new one each time.
    size = Math.max(size, end - start)
    end = Math.min(n, start + size)
    start = Math.max(0, end - size)
    if (start !== range.start) range.start = start
    if (end !== range.end) range.end = end
  }

  /**
   * Items came or went before the window (`before` the list as it was, `now` as it is): the
   * window moves along with the items it showed, so that they stay in the document rather than
   * the items now at their places being drawn and then dropped again as the view follows them.
   */
  function keepShown(before, now) {
    const first = before[range.start]
    if (first === undefined || now[range.start] === first) return
    const at = now.findIndex((item) => item.id === first.id)
    if (at < 0) return
    const by = at - range.start
    range.start += by
    range.end += by
  }

  function record(id, height) {
    const old = measured.get(id)
    if (old === height) return false
    measuredTotal += height - (old ?? 0)
    measured.set(id, height)
    return true
  }

  function heightsChanged() {
    layoutVersion.value++
    onResized()
  }

  // Items report their height when it changes (a cover loads, the column's width changes).
  let resizeObserver = null
  function onItemsResized(entries) {
    let changed = false
    for (const entry of entries) {
      const height = entry.target.offsetHeight
      if (!entry.target.isConnected || height === 0) continue
      if (record(Number(entry.target.dataset.id), height)) changed = true
    }
    if (changed) heightsChanged()
  }

  // Which item each element showed when last seen. An element that now shows another item is
  // measured here: its size may not have changed, and then the observer says nothing.
  const shownIn = new WeakMap()
  const observed = new Set()

  /** After the page shows a new window: each element observed once, rebound ones measured. */
  function afterRender() {
    const list = listEl.value
    if (!list) return
    for (const element of observed) {
      if (!element.isConnected) {
        resizeObserver?.unobserve(element)
        observed.delete(element)
      }
    }
    let changed = false
    for (const element of list.children) {
      if (!observed.has(element)) {
        resizeObserver?.observe(element)
        observed.add(element)
      }
      const id = Number(element.dataset.id)
      if (shownIn.get(element) === id) continue
      shownIn.set(element, id)
      const height = element.offsetHeight
      if (height > 0 && record(id, height)) changed = true
    }
    if (changed) heightsChanged()
  }

  /** Heights of items no longer listed are forgotten with them. */
  function forgetGone(list) {
    if (measured.size <= list.length * 2 + 200) return
    const ids = new Set(list.map((m) => m.id))
    for (const [id, height] of measured) {
      if (!ids.has(id)) {
        measured.delete(id)
        measuredTotal -= height
      }
    }
  }

  function start() {
    if (typeof ResizeObserver !== 'undefined') resizeObserver = new ResizeObserver(onItemsResized)
    afterRender()
    update()
  }

  function stop() {
    resizeObserver?.disconnect()
    resizeObserver = null
    observed.clear()
  }

  return {
    offsets,
    rendered,
    padding,
    viewIndex,
    slotKeys,
    listTop,
    update,
    keepShown,
    afterRender,
    forgetGone,
    start,
    stop,
  }
}
