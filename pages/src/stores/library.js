// The personal library as listed: the saved and later ids and the library list shown. Its loads
// and toggles live with the feed store, which also answers for the live list they touch.
import { ref, shallowRef } from 'vue'

export const laterIds = shallowRef(new Set())
export const savedIds = shallowRef(new Set())
/** null, "saved" or "later": the library list shown instead of the live list. */
export const libraryView = ref(null)
export const libraryMessages = shallowRef([])
export const libraryLoading = ref(false)
export const libraryNote = ref('')

export function findInLibrary(id) {
  return libraryMessages.value.find((m) => m.id === id) ?? null
}

export function idsOf(kind) {
  return kind === 'saved' ? savedIds : laterIds
}
