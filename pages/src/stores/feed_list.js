// The live list and what decides it: the channel shown, the search, the paging flags, the
// stream's state and the new-message counters. Its loads live with the feed store.
//
// The message list and the counters are shallow refs: they are never changed in place, every
// change assigns a new list or object.
import { ref, shallowRef } from 'vue'
import { indexById } from '../feed/messages.js'

/** The live list: strictly ascending by id, one entry per id. */
export const feedMessages = shallowRef([])
/** null = all channels, 0 = messages without a channel, else one channel id. */
export const activeChannel = ref(null)
export const selectedMessageId = ref(null)
export const searchInput = ref('')
export const serverQuery = ref('')
export const loadingFirstPage = ref(false)
export const loadingMore = ref(false)
export const hasMore = ref(true)
export const downloadingAll = ref(false)
export const streamState = ref('offline')
export const liveEnabled = ref(true)
export const feedError = ref('')
/** Channel key -> messages that arrived for a channel other than the one shown. */
export const newCounts = shallowRef({})
export const unreadOnly = ref(false)

/** Number of the current view; answers of an older one are dropped. Not reactive. */
export let requestGeneration = 0

/** Starts a new view: answers of older loads are dropped from now on. */
export function nextGeneration() {
  requestGeneration += 1
  loadingFirstPage.value = false
  loadingMore.value = false
  return requestGeneration
}

/** Index of message `id` in the live list, or -1. */
export function indexInFeed(id) {
  return indexById(feedMessages.value, id)
}

export function findInFeed(id) {
  const at = indexInFeed(id)
  return at < 0 ? null : feedMessages.value[at]
}

export function toggleUnreadOnly() {
  unreadOnly.value = !unreadOnly.value
}
