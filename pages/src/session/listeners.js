// The main page's reactions to the tray and bubble menus, the toast window and system
// notifications. Installed once per page life and never removed.
import {
  onOpenAccount,
  onOpenMessage,
  onAppLogout,
  onToggleBubble,
  onToggleNotify,
  onToggleSound,
  commandApi,
} from '../api.js'
import { feedMessages, openMessage, setAccountOpen, showToast } from '../feed/store.js'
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

const isListed = (id) => feedMessages.value.some((m) => m.id === id)

/** Registers the listeners in order; a failing step silently skips the later ones. */
export async function installListeners() {
  try {
    await onNotificationClick((id) => {
      if (!(Number.isInteger(id) && id > 0)) return
      commandApi.showMainWindow().catch(() => {})
      if (isListed(id)) openMessage(id)
    })
    await onOpenAccount(() => setAccountOpen(true))
    await onOpenMessage((id) => {
      if (isListed(id)) openMessage(id)
    })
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
  } catch {
    // the remaining listeners stay uninstalled, as with any failed step
  }
}
