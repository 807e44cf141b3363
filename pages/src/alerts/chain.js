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

/**
 * Shows a system notification when notifications are on; a click reports `messageId`. With
 * `replaces`, the tag of a notification shown before, that one is changed in place when it is
 * still on screen.
 */
export async function sendSystemNotification({ title, body, messageId, replaces }) {
  if (!notifyEnabled.value) return false
  try {
    await notify({ title, body, tag: String(messageId), replaces })
    return true
  } catch {
    // no notification service: nothing to show
    return false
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

// Messages that arrive within this of the one before belong to the same burst: one sound, and
// one toast or notification that is changed in place as more come.
export const BURST_GAP_MS = 400
// While a burst goes on, its toast or notification is brought up to date at most this often;
// once more when it ends.
export const BURST_UPDATE_MS = 1000

export const burstTitle = (count) => `${count} 条新资讯`

const isUrgent = (message) => message.level === 'urgent'

// The texts of one alert: the message's own for one message; for several, how many came and
// the newest.
function alertTexts(newest, count, urgent) {
  const hasChannel = newest.channel_id !== undefined && newest.channel_id !== null
  const name = channelName(channels.value, newest.channel_id)
  const heading = newest.title || '新资讯'
  const named = (hasChannel ? `${name} · ` : '') + heading
  const mark = urgent ? '【紧急】' : ''
  const toast = {
    id: newest.id,
    title: heading,
    channel: hasChannel ? name : '',
    urgent,
  }
  if (count > 1) {
    return { toast: { ...toast, count }, title: mark + burstTitle(count), body: named }
  }
  return {
    toast,
    title: mark + named,
    body: toPlainText(newest.body).slice(0, NOTIFICATION_BODY_LENGTH) || '点击查看详情',
  }
}

// The alert outside the window for a burst as it stands: nothing while the main window is in
// front (the user sees those messages come in), else the toast beside the bubble, else a system
// notification (in place of the one this burst showed before), for the messages not seen.
async function raiseOutsideAlert(burst) {
  const { count, newest } = burst
  burst.raised = count
  burst.raisedAt = Date.now()
  if (await mainWindowInFront()) {
    burst.seen = count
    burst.urgent = false
    return
  }
  const texts = alertTexts(newest, count - burst.seen, burst.urgent)
  if (await answerOrFalse(commandApi.showBubbleToast(texts.toast))) return
  const messageId = texts.toast.id
  const shown = await sendSystemNotification({
    title: texts.title,
    body: texts.body,
    messageId,
    replaces: burst.notified ?? undefined,
  })
  if (shown) burst.notified = String(messageId)
}

// The alert outside the window is a courtesy: the messages are in the feed whether or not a
// bubble or notification could be shown, and nothing waits on it.
const courtesy = (promise) =>
  promise.catch(() => {
    // nothing more to do: see above
  })

// One raise of a burst at a time, in order.
function raise(burst) {
  burst.raising = courtesy(burst.raising.then(() => raiseOutsideAlert(burst)))
  return burst.raising
}

// The burst being alerted, or null.
let current = null

function reviewLater(burst) {
  if (burst.timer !== null) return
  burst.timer = setTimeout(() => {
    burst.timer = null
    const now = Date.now()
    const quiet = now - burst.lastAt >= BURST_GAP_MS
    const due = quiet || now - burst.raisedAt >= BURST_UPDATE_MS
    if (due && burst.count !== burst.raised) raise(burst)
    if (!quiet) reviewLater(burst)
  }, BURST_GAP_MS)
}

/**
 * Alerts the user to fresh messages that arrived together, in the order they came. Returns once
 * the sound has started; the window checks and the toast or notification go on by themselves
 * (the returned promise follows them and never rejects).
 *
 * A message alone alerts as it always did: a sound, then its own toast or notification. Several
 * at once, and more that follow within BURST_GAP_MS of the one before, are one burst: one sound,
 * and one toast or notification saying how many came and showing the newest, changed in place as
 * the burst grows. Recalled messages are not alerted.
 */
export function alertNewMessages(messages) {
  const fresh = messages.filter((m) => m.is_recalled !== true)
  if (fresh.length === 0) return Promise.resolve()
  const now = Date.now()
  const newest = fresh.at(-1)
  const urgent = fresh.some(isUrgent)
  if (current !== null && now - current.lastAt <= BURST_GAP_MS) {
    current.count += fresh.length
    current.newest = newest
    current.urgent ||= urgent
    current.lastAt = now
    reviewLater(current)
    return current.raising
  }
  current = {
    count: fresh.length,
    newest,
    urgent,
    lastAt: now,
    raised: 0,
    raisedAt: now,
    // Messages of this burst the user saw arrive in the main window.
    seen: 0,
    notified: null,
    timer: null,
    raising: Promise.resolve(),
  }
  playAlertSound(urgent)
  // Nothing of this burst is in flight yet: the first raise starts at once.
  current.raising = courtesy(raiseOutsideAlert(current))
  return current.raising
}

/** Alerts the user to one fresh message (see alertNewMessages). */
export function alertNewMessage(message) {
  return alertNewMessages([message])
}
