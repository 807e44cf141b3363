// A recalled message leaves every list in memory: the live stream's recall event and a history
// page that no longer holds a listed message both end here. The live list is left to the caller,
// which edits it in one step with whatever else changes.
import { selectedMessageId } from '../stores/feed_list.js'
import { findInLibrary, laterIds, libraryMessages, savedIds } from '../stores/library.js'
import { outsideMessage, withoutId } from './workspace_state.js'
import { closeReader } from './reader.js'

/** Takes message `id` out of the library lists and ids, the outside message and the reader. */
export function forgetRecalled(id) {
  if (findInLibrary(id)) libraryMessages.value = libraryMessages.value.filter((m) => m.id !== id)
  savedIds.value = withoutId(savedIds.value, id)
  laterIds.value = withoutId(laterIds.value, id)
  if (outsideMessage.value?.id === id) outsideMessage.value = null
  if (selectedMessageId.value === id) closeReader()
}
