// Stands in for the alert preferences and the theme module in the dialog tests.
import { ref } from 'vue'
import { vi } from 'vitest'

export const notifyEnabled = ref(true)
export const soundEnabled = ref(true)
export const soundChoice = ref('system')
export const soundChoices = [
  { value: 'system', label: '系统默认' },
  { value: 'boy', label: '男声' },
  { value: 'girl', label: '女声' },
]
export const setNotifyEnabled = vi.fn((on) => {
  notifyEnabled.value = on
})
export const setSoundEnabled = vi.fn((on) => {
  soundEnabled.value = on
})
export const setSoundChoice = vi.fn((value) => {
  soundChoice.value = value
})
export const previewSound = vi.fn()
export const pushMenuState = vi.fn(async () => {})

export function resetPrefs() {
  notifyEnabled.value = true
  soundEnabled.value = true
  soundChoice.value = 'system'
  for (const fn of [setNotifyEnabled, setSoundEnabled, setSoundChoice, previewSound, pushMenuState]) {
    fn.mockClear()
  }
}
