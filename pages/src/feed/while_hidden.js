// What the page draws while its window is closed to the tray. The store still takes every live
// message (the badge, the alerts and the toast need it), but the list and the timeline keep what
// they last drew until the page shows again: every change to a hidden page's document costs the
// web view memory that it keeps for as long as the program runs.
import { computed, ref, toValue } from 'vue'

const hidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden'

/** Whether the page is shown (not in a hidden or minimised window). */
export const pageShown = ref(!hidden())

if (typeof document !== 'undefined') {
  document.addEventListener('visibilitychange', () => {
    pageShown.value = !hidden()
  })
}

/**
 * `source`'s value (a ref or a getter) while `holding()` is false; while it is true, the value it
 * had when last taken, without `source` being worked out at all.
 */
export function heldWhile(holding, source) {
  let drawn = false
  return computed((previous) => {
    if (!holding() || !drawn) {
      drawn = true
      return toValue(source)
    }
    return previous
  })
}

/**
 * `source`'s value (a ref or a getter) while the page is shown; while it is hidden, the value it
 * had when the page was last shown, without `source` being worked out at all. Up to date again
 * as the page shows.
 */
export function heldWhileHidden(source) {
  return heldWhile(() => !pageShown.value, source)
}
