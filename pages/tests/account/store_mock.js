// Stands in for the feed store in the account tests: the session, the toasts and the feed
// reload are all the account centre uses of it. Each call is also recorded in `order`.
import { computed, ref } from 'vue'
import { vi } from 'vitest'

export const order = []
export const session = ref(null)
export const serverUrl = computed(() => session.value?.server_url ?? '')
export const toasts = ref([])
export const showToast = vi.fn((text) => {
  order.push(`toast:${text}`)
  toasts.value.push(text)
})
export const reloadFeed = vi.fn(async () => {
  order.push('reloadFeed')
})

export function resetStore() {
  order.length = 0
  session.value = null
  toasts.value = []
  showToast.mockClear()
  reloadFeed.mockClear()
}
