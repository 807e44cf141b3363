// The live events: applying the stream's messages, updates and recalls to the lists, and the
// live-push switch.
//
// The stream can bring thousands of messages at once (catching up after a long time offline).
// Events wait for the page's next frame and are applied together: the lists change once a frame
// however many came, so the page draws them once.
import { ref } from 'vue'
import { commandApi, onNewsEvent, onStreamState } from '../api.js'
import { eventMessage, indexById, isFreshMessage, putById } from './messages.js'
import { alertNewMessages, rememberNotified } from '../alerts/chain.js'
import {
  activeChannel,
  feedMessages,
  liveEnabled,
  newCounts,
  serverQuery,
  streamState,
} from '../stores/feed_list.js'
import { channelKey } from '../stores/channels.js'
import { showToast } from '../stores/ui.js'
import { ignore, outsideMessage } from './workspace_state.js'
import { forgetRecalled } from './recalled.js'
import { pageShown } from './while_hidden.js'
import { listsMoved } from '../ui/resting_pointer.js'
import { forgetArrivals, hearArrivals } from './arrivals_heard.js'

function matchesCurrentView(message) {
  if (serverQuery.value !== '') return false
  if (activeChannel.value === null) return true
  return (message.channel_id ?? 0) === activeChannel.value
}

// The message as the cache stored it for this event, which the native side sends along: the
// page shows that record rather than merging the event itself, so a live card is what a reload
// from the cache shows. For a new message the cache holds just as the event gives it, the native
// side sends true rather than the message a second time. None when the cache stored nothing.
function storedRecord(payload, id, kind) {
  const stored = payload.stored
  if (stored === true && kind === 'message') return eventMessage(payload)
  return stored !== null && typeof stored === 'object' && stored.id === id ? stored : null
}

// The message as the event gives it, where the cache stored none.
function received(payload) {
  const { type: _type, stored: _stored, ...message } = payload
  return message
}

// The members an update may change; each one present in the event, even null, is taken.
const UPDATED_MEMBERS = ['title', 'body', 'link', 'channel_id', 'level', 'images', 'cover', 'audio']

function withUpdate(message, payload) {
  const next = { ...message }
  for (const key of UPDATED_MEMBERS) if (Object.hasOwn(payload, key)) next[key] = payload[key]
  return next
}

// The live list and the new-message counters as a batch of events leaves them, written back in
// one step. The list is copied once, on the batch's first change to it.
function listEdit() {
  let list = feedMessages.value
  let copied = false
  let counts = null
  const writable = () => {
    if (!copied) list = list.slice()
    copied = true
    return list
  }
  return {
    indexOf: (id) => indexById(list, id),
    at: (index) => list[index],
    put(message) {
      putById(writable(), message)
    },
    replace(index, message) {
      writable()[index] = message
    },
    remove(index) {
      writable().splice(index, 1)
    },
    // Fresh messages to alert, alerted together once the batch is applied.
    alerts: [],
    count(key) {
      counts ??= { ...newCounts.value }
      counts[key] = (counts[key] ?? 0) + 1
    },
    commit() {
      if (copied) feedMessages.value = list
      if (counts) newCounts.value = counts
    },
  }
}

function applyTo(edit, payload) {
  if (payload === null || typeof payload !== 'object') return
  const kind = payload.type ?? 'message'
  const id = payload.id
  if (typeof id !== 'number') return
  const stored = storedRecord(payload, id, kind)
  if (kind === 'message') {
    const message = stored ?? received(payload)
    const listed = edit.indexOf(id) >= 0
    if (!listed) {
      if (!isFreshMessage(message)) return
      if (rememberNotified(id)) edit.alerts.push(message)
    }
    if (!matchesCurrentView(message)) {
      if (!listed) edit.count(channelKey(message.channel_id))
      return
    }
    edit.put(message)
  } else if (kind === 'update') {
    // The cache's copy when it took the change; otherwise (no cache, no row) the shown copy
    // takes each member the update names, as a reload from the service would show it.
    const updated = (shown) => stored ?? withUpdate(shown, payload)
    const at = edit.indexOf(id)
    if (at >= 0) edit.replace(at, updated(edit.at(at)))
    if (outsideMessage.value?.id === id) outsideMessage.value = updated(outsideMessage.value)
  } else if (kind === 'recall') {
    const at = edit.indexOf(id)
    if (at >= 0) edit.remove(at)
    forgetRecalled(id)
  }
}

/**
 * Applies "news:event" payloads, in order, to the lists in one step. The fresh messages among
 * them alert the user together: one sound and one toast or notification for all of them.
 */
export function applyNewsEvents(payloads) {
  const edit = listEdit()
  for (const payload of payloads) applyTo(edit, payload)
  edit.commit()
  if (edit.alerts.length > 0) {
    alertNewMessages(edit.alerts)
    hearArrivals(edit.alerts)
  }
}

/** Applies one "news:event" payload to the lists. */
export function applyNewsEvent(payload) {
  applyNewsEvents([payload])
}

// A hidden page draws no frames: a timer stands in, so the store, the badge and the alerts stay
// current while the window is closed to the tray.
export const FRAME_STAND_IN_MS = 100

// A burst draws the list and the timeline in turns. The frame that applies several events lays
// out the list's new cards while the timeline keeps what it showed; the next frame lays out the
// timeline's new items, and events that came meanwhile wait for the frame after. Laid out in one
// frame, the two made the longest frames of a burst. A single message changes both in one frame:
// one update of the window.
export const timelineHeld = ref(false)

const waiting = []
let frame = null
let standIn = null

function cancelFrame() {
  if (frame !== null) cancelAnimationFrame(frame)
  clearTimeout(standIn)
  frame = null
  standIn = null
}

function requestFrame() {
  if (standIn !== null) return
  standIn = setTimeout(flushNewsEvents, FRAME_STAND_IN_MS)
  if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(flushNewsEvents)
}

/** What the page's next frame does with the live events: applies those waiting, or lets a
 * timeline held back by the frame before catch up. */
export function flushNewsEvents() {
  cancelFrame()
  if (timelineHeld.value) {
    timelineHeld.value = false
    if (waiting.length > 0) requestFrame()
    return
  }
  const payloads = waiting.splice(0)
  applyNewsEvents(payloads)
  if (pageShown.value) listsMoved()
  if (payloads.length > 1 && pageShown.value) {
    timelineHeld.value = true
    requestFrame()
  }
}

/** Whether live events still wait for a frame, or a held timeline for its turn. */
export function newsEventsPending() {
  return waiting.length > 0 || timelineHeld.value
}

// Events are taken while a workspace stands: one that comes after its sign-out (sent before the
// stream stopped) has no lists to go to.
let taking = false

/** Takes the stream's events from now on: the workspace is built. */
export function takeNewsEvents() {
  taking = true
}

/** Stops taking the stream's events and drops those waiting for a frame: the workspace ends. */
export function stopNewsEvents() {
  taking = false
  cancelFrame()
  forgetArrivals()
  waiting.length = 0
  timelineHeld.value = false
}

function queueNewsEvent(payload) {
  if (!taking) return
  waiting.push(payload)
  requestFrame()
}

let streamListenersInstalled = false

/** Listens to the live stream's events and states, once per page. */
export async function installStreamListeners() {
  if (streamListenersInstalled) return
  streamListenersInstalled = true
  await onNewsEvent(queueNewsEvent)
  await onStreamState((payload) => {
    streamState.value = payload?.state ?? 'offline'
  })
}

/** Flips the live-push switch. */
export async function toggleLive() {
  liveEnabled.value = !liveEnabled.value
  if (liveEnabled.value) {
    await commandApi.startStream().catch(ignore)
    showToast('已开启桌面实时推送')
  } else {
    await commandApi.stopStream().catch(ignore)
    // Stopping sends no stream event of its own.
    streamState.value = 'offline'
    showToast('已暂停桌面实时推送')
  }
}
