// What the page says to screen readers beyond what takes focus: toasts, the poster's and the
// update's news, channel moves, search results, cache notices. Each announcement is heard through
// a live region (LiveAnnouncer.vue) as an element of its own.
import { ref } from 'vue'
import { announceNatively } from '../bridge.js'

// An announcement is read as it is added; the latest few are kept so that several said at once
// are all added. Older ones go as new ones come (no timer: nothing runs while nothing is said).
const KEPT_AT_MOST = 5

/** The announcements still kept, oldest first: {id, text}. */
export const announcements = ref([])
let lastId = 0

/** Says `text` to screen readers, once, politely, also through the window (sayNatively). */
export function announce(text) {
  if (!text) return
  const id = ++lastId
  announcements.value = [...announcements.value.slice(1 - KEPT_AT_MOST), { id, text }]
  sayNatively(text)
}

/**
 * Has the window say `text` as well, for the screen readers that ignore live regions and alerts
 * on this engine. Best effort: outside the program, or refused, the page's own region still says
 * it.
 */
export function sayNatively(text) {
  announceNatively(text).catch(() => {
    // Outside the program or refused: the page's own live region says it all the same.
  })
}

/** The id of the latest announcement (0 before any): a region says only those after it. */
export function lastAnnouncementId() {
  return lastId
}
