// The page's own UI state: the in-app toasts and the account dialog's open switch. Everything
// else may show a toast, so this module imports no other store.
import { ref } from 'vue'
import { errorText } from '../api.js'
import { announce } from '../ui/announce.js'

const TOAST_MS = 2600

export const toasts = ref([])
export const accountOpen = ref(false)

/**
 * Shows an in-app toast for 2,600 ms. Screen readers hear it through the live region of the layer
 * on top (a toast under a modal dialog would be hidden from them).
 */
export function showToast(text) {
  const id = Date.now() + Math.random()
  toasts.value = [...toasts.value, { id, text }]
  announce(text)
  setTimeout(() => {
    toasts.value = toasts.value.filter((toast) => toast.id !== id)
  }, TOAST_MS)
}

/** The toast of a preference or state write that failed, with the command's error text. */
export function showSaveError(err) {
  showToast(`保存失败：${errorText(err)}`)
}

export function setAccountOpen(open) {
  accountOpen.value = Boolean(open)
}
