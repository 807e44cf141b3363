// The main page's reactions to the tray and bubble menus, the toast window and system
// notifications. Installed once per page life and never removed.
import {
  onOpenAccount,
  onOpenMessage,
  onAppLogout,
  onToggleBubble,
  onToggleNotify,
  onToggleSound,
  onCacheError,
  commandApi,
} from '../api.js'
import { openMessage } from '../feed/store.js'
import { session } from '../stores/session.js'
import { setAccountOpen, showToast } from '../stores/ui.js'
import {
  bubbleEnabled,
  toggleBubble,
  pushMenuState,
  notifyEnabled,
  setNotifyEnabled,
  soundEnabled,
  setSoundEnabled,
  onNotificationClick,
} from '../alerts/prefs.js'
import { signOut } from './session.js'
import { reportCacheError } from '../feed/cache_health.js'

// A message clicked in a toast or notification opens even when the list does not hold it (it
// may belong to another channel or be older than the loaded pages): openMessage looks it up.
// Only a signed-in page has a reader to open it in.
const openIfSignedIn = (id) => {
  if (session.value?.logged_in) openMessage(id)
}

/** Registers the listeners in order; a failing step silently skips the later ones. */
export async function installListeners() {
  try {
    await onNotificationClick((id) => {
      if (!(Number.isInteger(id) && id > 0)) return
      commandApi.showMainWindow().catch(() => {
        // The window may already be gone with the program; the message still opens when it is back.
      })
      openIfSignedIn(id)
    })
    await onOpenAccount(() => setAccountOpen(true))
    await onOpenMessage((id) => openIfSignedIn(id))
    await onAppLogout(() => signOut())
    await onToggleBubble(() => toggleBubble(!bubbleEnabled.value))
    await onToggleNotify(() => {
      const on = !notifyEnabled.value
      setNotifyEnabled(on)
      pushMenuState()
      showToast(on ? '已开启系统弹出提醒' : '已关闭系统弹出提醒')
    })
    await onToggleSound(() => {
      const on = !soundEnabled.value
      setSoundEnabled(on)
      pushMenuState()
      showToast(on ? '已开启新资讯提示音' : '已开启新资讯静音')
    })
    await onCacheError((text) => reportCacheError(text))
  } catch {
    // the remaining listeners stay uninstalled, as with any failed step
  }
}
