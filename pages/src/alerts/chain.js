// What a fresh message does beyond the list: a sound at once, then, unless the main window is
// in front, the toast beside the bubble, or, with no bubble to show it, a system notification.
import { commandApi } from '../api.js'
import { notify } from '../bridge.js'
import { channelName, toPlainText } from '../format.js'
import { channels } from '../stores/channels.js'
import { notifyEnabled } from './prefs.js'
import { playAlertSound } from './sounds.js'

export const NOTIFIED_LIMIT = 500
export const NOTIFICATION_BODY_LENGTH = 80

// Ids alerted in this page's life, oldest first.
const notifiedIds = new Set()

/** False when `id` was alerted already; else remembers it (forgetting the oldest beyond 500). */
export function rememberNotified(id) {
  if (notifiedIds.has(id)) return false
  notifiedIds.add(id)
  if (notifiedIds.size > NOTIFIED_LIMIT) notifiedIds.delete(notifiedIds.values().next().value)
  return true
}

/** Shows a system notification when notifications are on; a click reports `messageId`. */
export async function sendSystemNotification({ title, body, messageId }) {
  if (!notifyEnabled.value) return
  try {
    await notify({ title, body, tag: String(messageId) })
  } catch {
    // no notification service: nothing to show
  }
}

const answerOrFalse = (promise) => promise.then((answer) => answer === true).catch(() => false)

// Alerts raised together (a burst of live messages reaches the page in one step) share one
// question whether the main window is in front: the answer is the same for all of them.
let windowQuestion = null
function mainWindowInFront() {
  windowQuestion ??= answerOrFalse(commandApi.mainWindowActive()).finally(() => {
    windowQuestion = null
  })
  return windowQuestion
}

async function raiseOutsideAlert(message, texts) {
  if (await mainWindowInFront()) return
  const shown = await answerOrFalse(
    commandApi.showBubbleToast({
      id: message.id,
      title: texts.toastTitle,
      channel: texts.toastChannel,
      urgent: texts.urgent,
    }),
  )
  if (shown) return
  if (notifyEnabled.value) {
    await sendSystemNotification({
      title: texts.title,
      body: texts.body || '点击查看详情',
      messageId: message.id,
    })
  }
}

/**
 * Alerts the user to a fresh message. Returns once the sound has started; the window checks
 * and the toast or notification go on by themselves (the returned promise follows them and
 * never rejects).
 */
export function alertNewMessage(message) {
  if (message.is_recalled === true) return Promise.resolve()
  const urgent = message.level === 'urgent'
  const hasChannel = message.channel_id !== undefined && message.channel_id !== null
  const name = channelName(channels.value, message.channel_id)
  const heading = message.title || '新资讯'
  const texts = {
    urgent,
    title: (urgent ? '【紧急】' : '') + (hasChannel ? `${name} · ` : '') + heading,
    body: toPlainText(message.body).slice(0, NOTIFICATION_BODY_LENGTH),
    toastTitle: heading,
    toastChannel: hasChannel ? name : '',
  }
  playAlertSound(urgent)
  return raiseOutsideAlert(message, texts).catch(() => {
    // The alert outside the window is a courtesy: the message is in the feed whether or not a
    // bubble or notification could be shown, and nothing waits on it.
  })
}
