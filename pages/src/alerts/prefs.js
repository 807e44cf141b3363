// The user's alert preferences (system notifications, sound, the sound choice) and the bubble
// switch, the mirror of these switches in the tray menu, and the page's side of system
// notifications (permission, clicks).
import { ref } from 'vue'
import { commandApi, errorText, soundOptions } from '../api.js'
import {
  notificationPermission,
  onNotificationClick as onShellNotificationClick,
  requestNotificationPermission,
} from '../bridge.js'
import { showSaveError, showToast } from '../stores/ui.js'

export const NOTIFY_KEY = 'news:notify'
export const SOUND_KEY = 'news:sound'

/** The sound choices in display order, with their labels. */
export const soundChoices = [
  { value: 'system', label: '系统默认' },
  { value: 'boy', label: '男声' },
  { value: 'girl', label: '女声' },
]

// For native calls whose failure changes nothing here: the shell keeps its own state and the
// page goes on as it is.
const ignore = () => {}

// Any stored value but "0", and no value at all, is on.
function readSwitch(key) {
  try {
    return globalThis.localStorage?.getItem(key) !== '0'
  } catch {
    return true
  }
}

function storeSwitch(key, on) {
  try {
    globalThis.localStorage?.setItem(key, on ? '1' : '0')
  } catch {
    // the switch still holds for this page's life
  }
}

export const notifyEnabled = ref(readSwitch(NOTIFY_KEY))
export const soundEnabled = ref(readSwitch(SOUND_KEY))
export const soundChoice = ref('system')
export const bubbleEnabled = ref(true)

export function setNotifyEnabled(on) {
  notifyEnabled.value = Boolean(on)
  storeSwitch(NOTIFY_KEY, notifyEnabled.value)
}

/** The bubble page reads the same key for its own sound. */
export function setSoundEnabled(on) {
  soundEnabled.value = Boolean(on)
  storeSwitch(SOUND_KEY, soundEnabled.value)
}

/** A listed choice is taken as it is; anything else is the default, "system". */
export function applySoundChoice(choice) {
  soundChoice.value = soundOptions.choices.includes(choice) ? choice : soundOptions.default
}

// Counts the sound choices: only the latest one's failure is said.
let lastSoundChoice = 0

/**
 * Chooses the sound and stores it natively. A choice that cannot be saved stays chosen (the native
 * side writes it with its next successful save) and the toast says it was not saved. Never rejects.
 */
export async function setSoundChoice(choice) {
  const attempt = ++lastSoundChoice
  applySoundChoice(choice)
  try {
    await commandApi.setSoundChoice(choice)
  } catch (err) {
    if (attempt === lastSoundChoice) showSaveError(err)
  }
}

export function applyBubblePreference(enabled) {
  bubbleEnabled.value = Boolean(enabled)
}

/** Keeps the tray's three check items in line with the page's switches. */
export async function pushMenuState() {
  await commandApi
    .syncMenuState({
      bubble: bubbleEnabled.value,
      notify: notifyEnabled.value,
      muted: !soundEnabled.value,
    })
    .catch(ignore)
}

/** Shows or hides the desktop bubble; a refused switch flips back and says why. */
export async function toggleBubble(enabled) {
  bubbleEnabled.value = Boolean(enabled)
  try {
    await commandApi.setBubbleEnabled(bubbleEnabled.value)
  } catch (err) {
    bubbleEnabled.value = !enabled
    showToast(`切换悬浮球失败：${errorText(err)}`)
    return
  }
  await pushMenuState()
  showToast(enabled ? '已显示桌面悬浮球' : '已隐藏桌面悬浮球')
}

/**
 * Asks for permission to show system notifications when it is not granted yet. The web view's
 * own value counts once it has left "default"; until then the shell is asked. Never rejects.
 */
export async function ensureNotificationPermission() {
  try {
    const own = globalThis.Notification?.permission
    const granted =
      own === undefined || own === 'default' ? (await notificationPermission()) === 'granted' : own === 'granted'
    if (!granted) await requestNotificationPermission()
  } catch {
    // notifications simply stay off
  }
}

/**
 * Registers `handler` for clicks on the program's system notifications: it receives the
 * message id the notification was raised for, when that is a positive number. Never rejects.
 */
export async function onNotificationClick(handler) {
  try {
    return await onShellNotificationClick((tag) => {
      const id = Number(tag ?? undefined)
      if (Number.isFinite(id) && id > 0) handler(id)
    })
  } catch {
    return ignore
  }
}
