// What the native side said about the local cache when it cannot be opened or written. Kept for
// the page's life, so the account centre's cache tab shows it whenever it is opened.
import { ref } from 'vue'
import { showToast } from '../stores/ui.js'

/** The cache's error text; empty while it works. */
export const cacheError = ref('')

const textOf = (value) => (typeof value === 'string' ? value : '')

/** A "cache:error" event: one toast, and the line the cache tab shows. */
export function reportCacheError(text) {
  cacheError.value = textOf(text)
  showToast(`本地缓存无法写入：${cacheError.value}`)
}

/** A cache_info answer tells the cache's condition now: it replaces what an earlier event said. */
export function adoptCacheCondition(info) {
  cacheError.value = textOf(info?.error)
}
