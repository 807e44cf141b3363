// The live events: applying the stream's messages, updates and recalls to the lists, and the
// live-push switch.
import { commandApi, onNewsEvent, onStreamState } from '../api.js'
import { isFreshMessage, mergeOne } from './messages.js'
import { alertNewMessage, rememberNotified } from '../alerts/chain.js'
import {
  activeChannel,
  feedMessages,
  indexInFeed,
  liveEnabled,
  newCounts,
  selectedMessageId,
  serverQuery,
  streamState,
} from '../stores/feed_list.js'
import { findInLibrary, laterIds, libraryMessages, savedIds } from '../stores/library.js'
import { channelKey } from '../stores/channels.js'
import { showToast } from '../stores/ui.js'
import { ignore, outsideMessage, withoutId } from './workspace_state.js'
import { closeReader } from './reader.js'

function matchesCurrentView(message) {
  if (serverQuery.value !== '') return false
  if (activeChannel.value === null) return true
  return (message.channel_id ?? 0) === activeChannel.value
}

// The message as the cache stored it for this event, which the native side sends along: the
// page shows that record rather than merging the event itself, so a live card is what a reload
// from the cache shows. None when the cache stored nothing for it.
function storedRecord(payload, id) {
  const stored = payload.stored
  return stored !== null && typeof stored === 'object' && stored.id === id ? stored : null
}

/** Applies one "news:event" payload to the lists. */
export function applyNewsEvent(payload) {
  if (payload === null || typeof payload !== 'object') return
  const kind = payload.type ?? 'message'
  const id = payload.id
  if (typeof id !== 'number') return
  const stored = storedRecord(payload, id)
  if (kind === 'message') {
    const { type: _type, stored: _stored, ...received } = payload
    const message = stored ?? received
    const listed = indexInFeed(id) >= 0
    if (!listed) {
      if (!isFreshMessage(message)) return
      if (rememberNotified(id)) alertNewMessage(message)
    }
    if (!matchesCurrentView(message)) {
      if (!listed) {
        const key = channelKey(message.channel_id)
        newCounts.value = { ...newCounts.value, [key]: (newCounts.value[key] ?? 0) + 1 }
      }
      return
    }
    feedMessages.value = mergeOne(feedMessages.value, message)
  } else if (kind === 'update') {
    // An update the cache did not take (no copy, no cache) leaves the shown copy as it is.
    if (!stored) return
    const at = indexInFeed(id)
    if (at >= 0) {
      const next = feedMessages.value.slice()
      next[at] = stored
      feedMessages.value = next
    }
    if (outsideMessage.value?.id === id) outsideMessage.value = stored
  } else if (kind === 'recall') {
    if (indexInFeed(id) >= 0) feedMessages.value = feedMessages.value.filter((m) => m.id !== id)
    if (findInLibrary(id)) libraryMessages.value = libraryMessages.value.filter((m) => m.id !== id)
    savedIds.value = withoutId(savedIds.value, id)
    laterIds.value = withoutId(laterIds.value, id)
    if (outsideMessage.value?.id === id) outsideMessage.value = null
    if (selectedMessageId.value === id) closeReader()
  }
}

let streamListenersInstalled = false

/** Listens to the live stream's events and states, once per page. */
export async function installStreamListeners() {
  if (streamListenersInstalled) return
  streamListenersInstalled = true
  await onNewsEvent((payload) => applyNewsEvent(payload))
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
