// Stands in for the feed store and the audio player in the reader and poster tests: only what
// the two components use of them, with every operation recorded.
import { computed, ref } from 'vue'
import { vi } from 'vitest'

export const order = []
export const selected = ref(null)
export const selectedMessage = computed(() => selected.value)
export const session = ref({ server_url: 'https://news.example.com/' })
export const serverUrl = computed(() => session.value?.server_url ?? '')
export const channels = ref([{ id: 3, name: '股票市场' }])
export const laterIds = ref(new Set())
export const savedIds = ref(new Set())
export const toasts = ref([])
export const showToast = vi.fn((text) => toasts.value.push(text))
export const toggleLater = vi.fn((id) => order.push(`later:${id}`))
export const toggleSaved = vi.fn((id) => order.push(`saved:${id}`))
export const closeReader = vi.fn(() => {
  order.push('closeReader')
  selected.value = null
})

export const audio = { closeConfirm: false }
export const needsCloseConfirm = vi.fn(() => audio.closeConfirm)
export const keepPlayingInBackground = vi.fn(() => order.push('keepPlaying'))
export const stopAudio = vi.fn(() => order.push('stopAudio'))

export function resetStore() {
  order.length = 0
  selected.value = null
  session.value = { server_url: 'https://news.example.com/' }
  laterIds.value = new Set()
  savedIds.value = new Set()
  toasts.value = []
  audio.closeConfirm = false
  for (const fn of [
    showToast,
    toggleLater,
    toggleSaved,
    closeReader,
    needsCloseConfirm,
    keepPlayingInBackground,
    stopAudio,
  ])
    fn.mockClear()
}
