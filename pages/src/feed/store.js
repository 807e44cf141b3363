// The workspace built at sign-in and reset at sign-out, and the values derived from several
// stores. The operations live beside it, one module per owner: list_loads.js (history pages,
// channel and search views), live.js (stream events), library_ops.js (library loads and
// toggles) and reader.js; this module passes their operations on under the names components
// import. What those modules share sits below all of them in workspace_state.js. Nothing here
// talks to the native side except through commandApi and the event wrappers.
//
// The message lists, the id sets and the new-message counters are shallow refs: they are never
// changed in place, every change assigns a new list, set or object (an update event replaces
// the message with a copy). That keeps thousands of messages and ids out of Vue's deep proxies.
import { computed, ref, watch } from 'vue'
import { commandApi } from '../api.js'
import { parseTime } from './messages.js'
import { prepareSearchTexts, searchText, stopPreparingSearchTexts } from './search_text.js'
import {
  activeChannel,
  feedError,
  feedMessages,
  findInFeed,
  hasMore,
  liveEnabled,
  newCounts,
  nextGeneration,
  searchInput,
  selectedMessageId,
  serverQuery,
  streamState,
  unreadOnly,
} from '../stores/feed_list.js'
import {
  findInLibrary,
  laterIds,
  libraryLoading,
  libraryMessages,
  libraryNote,
  libraryView,
  savedIds,
} from '../stores/library.js'
import { loadLocalState, readIds, weeklyStats } from '../stores/reading.js'
import { channels } from '../stores/channels.js'
import { accountOpen } from '../stores/ui.js'
import { ignore, nextWorkspace, outsideMessage, workspaceGeneration } from './workspace_state.js'
import { installStreamListeners, stopNewsEvents, takeNewsEvents } from './live.js'
import { fillGap, instantView, loadChannels, loadFirstPage } from './list_loads.js'
import { prepareLibrary } from './library_ops.js'

export {
  clearSearch,
  downloadAllResults,
  loadMore,
  reloadFeed,
  searchServer,
  selectChannel,
} from './list_loads.js'
export { applyNewsEvent, toggleLive } from './live.js'
export { openLibrary, toggleLater, toggleSaved } from './library_ops.js'
export { closeReader, openMessage } from './reader.js'

// ---- derived values ----

export const selectedMessage = computed(() => {
  const id = selectedMessageId.value
  if (id === null || id === undefined) return null
  const outside = outsideMessage.value
  return findInFeed(id) ?? findInLibrary(id) ?? (outside && outside.id === id ? outside : null)
})

export const unreadCount = computed(() => {
  const read = readIds.value
  let count = 0
  for (const m of feedMessages.value) if (!read.has(m.id)) count += 1
  return count
})

export const latestUrgent = computed(() => {
  const list = feedMessages.value
  const read = readIds.value
  for (let i = list.length - 1; i >= 0; i -= 1) {
    const m = list[i]
    if (m.level === 'urgent' && !read.has(m.id)) return m
  }
  return null
})

export const timelineMessages = computed(() => feedMessages.value.slice(-40).reverse())

export const visibleMessages = computed(() => {
  let list = feedMessages.value
  if (unreadOnly.value) {
    const read = readIds.value
    list = list.filter((m) => !read.has(m.id))
  }
  const typed = searchInput.value.trim()
  const filter = (typed !== '' ? typed : serverQuery.value).toLowerCase()
  if (filter === '') return list
  return list.filter((m) => searchText(m).includes(filter))
})

// The local day "today" counts in; looked at once a minute while the workspace is built (see
// its effects below), so the count starts again at midnight even when no message arrives.
const DAY_CHECK_MS = 60000
function localDayStart(now) {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime()
}
const todayStart = ref(localDayStart(new Date()))

export const todayCount = computed(() => {
  const start = todayStart.value
  const next = new Date(start)
  const end = new Date(next.getFullYear(), next.getMonth(), next.getDate() + 1).getTime()
  let count = 0
  for (const m of feedMessages.value) {
    const time = parseTime(m.created_at)
    if (time >= start && time < end) count += 1
  }
  return count
})

// ---- the workspace ----

// What runs for the workspace's whole life: started by its set-up and stopped at its reset, so
// nothing of it runs while signed out.
let dayTimer = null
let stopBadge = null
let stopSearchTexts = null

function startWorkspaceEffects() {
  stopWorkspaceEffects()
  todayStart.value = localDayStart(new Date())
  dayTimer = setInterval(() => {
    todayStart.value = localDayStart(new Date())
  }, DAY_CHECK_MS)
  // The bubble's badge follows the unread count.
  stopBadge = watch(unreadCount, (count) => commandApi.setBubbleBadge(count).catch(ignore), { immediate: true })
  // The listed messages' search texts are made as they are listed, not on a keystroke.
  const stopWatch = watch(feedMessages, prepareSearchTexts, { immediate: true })
  stopSearchTexts = () => {
    stopWatch()
    stopPreparingSearchTexts()
  }
}

function stopWorkspaceEffects() {
  if (dayTimer !== null) clearInterval(dayTimer)
  dayTimer = null
  stopBadge?.()
  stopBadge = null
  stopSearchTexts?.()
  stopSearchTexts = null
}

// The workspace as a sign-in finds it and a sign-out leaves it: one list for both, so that
// nothing of one user's workspace outlives it, and live events still waiting for a frame are
// dropped with it. Only the search texts outlive a sign-out; the next sign-in clears them. The
// account centre's flag is the sign-out's alone: 账号中心 chosen while signed out opens the
// centre once the sign-in has built the workspace.
function resetWorkspaceState() {
  stopNewsEvents()
  feedMessages.value = []
  channels.value = []
  libraryMessages.value = []
  selectedMessageId.value = null
  outsideMessage.value = null
  activeChannel.value = null
  libraryView.value = null
  unreadOnly.value = false
  feedError.value = ''
  libraryNote.value = ''
  libraryLoading.value = false
  hasMore.value = true
  newCounts.value = {}
  streamState.value = 'offline'
  laterIds.value = new Set()
  savedIds.value = new Set()
  readIds.value = new Set()
  weeklyStats.value = { ...weeklyStats.value, readCount: 0, seconds: 0 }
}

/** Builds the workspace after a sign-in. */
export async function initWorkspace() {
  const generation = nextGeneration()
  const workspace = nextWorkspace()
  resetWorkspaceState()
  searchInput.value = ''
  serverQuery.value = ''
  loadLocalState()
  startWorkspaceEffects()
  takeNewsEvents()
  await prepareLibrary(workspace)
  if (workspace !== workspaceGeneration) return
  await loadChannels(workspace)
  if (workspace !== workspaceGeneration) return
  await instantView(generation)
  await installStreamListeners()
  if (workspace !== workspaceGeneration) return
  await loadFirstPage(generation)
  if (workspace !== workspaceGeneration) return
  if (liveEnabled.value) commandApi.startStream().catch(ignore)
  // The messages that came while the program was closed, below the newest page.
  await fillGap(generation)
}

/** The store's share of signing out: back to the signed-out state. */
export function resetFeedStore() {
  nextGeneration()
  nextWorkspace()
  resetWorkspaceState()
  accountOpen.value = false
  stopWorkspaceEffects()
  // Signed out, nothing is unread.
  commandApi.setBubbleBadge(0).catch(ignore)
}
