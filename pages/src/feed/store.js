// The workspace's operations across the stores in src/stores: the list loads, the channel and
// search views, the live events, the library's loads and toggles, the reader and the workspace
// built at sign-in and reset at sign-out, with the values derived from several stores.
// Components read these refs and call these operations; nothing here talks to the native side
// except through commandApi and the event wrappers.
//
// The message lists, the id sets and the new-message counters are shallow refs: they are never
// changed in place, every change assigns a new list, set or object (an update event replaces
// the message with a copy). That keeps thousands of messages and ids out of Vue's deep proxies.
import { computed, ref, shallowRef, watch } from 'vue'
import { commandApi, errorText, onNewsEvent, onStreamState } from '../api.js'
import { isFreshMessage, mergeMessages, mergeOne, messageRows, parseTime, plainBody } from './messages.js'
import { alertNewMessage, rememberNotified } from '../alerts/chain.js'
import {
  currentUser,
  getItem,
  migrationDone,
  readIdList,
  removeItem,
  setItem,
  storageKey,
} from '../stores/storage.js'
import {
  findInLibrary,
  idsOf,
  laterIds,
  libraryLoading,
  libraryMessages,
  libraryNote,
  libraryView,
  savedIds,
} from '../stores/library.js'
import {
  loadLocalState,
  markRead,
  readIds,
  saveLocalState,
  startReadingTimer,
  stopReadingTimer,
  weeklyStats,
} from '../stores/reading.js'
import {
  activeChannel,
  downloadingAll,
  feedError,
  feedMessages,
  findInFeed,
  hasMore,
  indexInFeed,
  liveEnabled,
  loadingFirstPage,
  loadingMore,
  newCounts,
  nextGeneration,
  requestGeneration,
  searchInput,
  selectedMessageId,
  serverQuery,
  streamState,
  unreadOnly,
} from '../stores/feed_list.js'
import { channelKey, channels } from '../stores/channels.js'
import { accountOpen, showToast } from '../stores/ui.js'

const FIRST_PAGE_LIMIT = 50
const INSTANT_VIEW_LIMIT = 100
const DOWNLOAD_ALL_MAX_PAGES = 50
const LIBRARY_OFFLINE_NOTE = '网络不可用，当前显示本地缓存的文库内容'

// For native calls whose failure changes nothing here: a stream that fails to start or stop
// reports its state as an event, and the badge is set again with the next count.
const ignore = () => {}

// ---- state ----

// Number of the current sign-in's workspace: taken by initWorkspace and by the sign-out reset.
// Answers that arrive for an earlier workspace (a library list, the channel list, the library
// ids) must not land in the next user's lists or storage keys.
let workspaceGeneration = 0

// A message opened from outside the lists (a toast or notification click for a message that
// is not listed); the reader shows it like a listed one.
const outsideMessage = shallowRef(null)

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
  return list.filter((m) =>
    `${String(m.title ?? '').toLowerCase()} ${plainBody(m).toLowerCase()}`.includes(filter),
  )
})

// The local day "today" counts in; looked at once a minute, so the count starts again at
// midnight even when no message arrives.
const DAY_CHECK_MS = 60000
function localDayStart(now) {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime()
}
const todayStart = ref(localDayStart(new Date()))
let dayTimer = null
function followDay() {
  if (dayTimer !== null) return
  dayTimer = setInterval(() => {
    todayStart.value = localDayStart(new Date())
  }, DAY_CHECK_MS)
}

export const todayCount = computed(() => {
  followDay()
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

function historyQuery() {
  return serverQuery.value === '' ? null : serverQuery.value
}

// ---- list loads ----

async function instantView(generation) {
  try {
    const rows = await commandApi.localHistory({
      channel: activeChannel.value,
      limit: INSTANT_VIEW_LIMIT,
    })
    if (generation !== requestGeneration) return
    feedMessages.value = messageRows(rows)
  } catch (err) {
    if (generation === requestGeneration) feedError.value = errorText(err)
  }
}

/** First history page of the current view; its rows replace listed copies. */
async function loadFirstPage(generation = requestGeneration) {
  // A view that was replaced before its load started has nothing to ask for.
  if (generation !== requestGeneration) return
  loadingFirstPage.value = true
  feedError.value = ''
  try {
    const rows = await commandApi.history({
      channel: activeChannel.value,
      q: historyQuery(),
      limit: FIRST_PAGE_LIMIT,
    })
    if (generation !== requestGeneration) return
    const list = messageRows(rows)
    feedMessages.value = mergeMessages(feedMessages.value, list, true)
    hasMore.value = list.length >= FIRST_PAGE_LIMIT
  } catch (err) {
    if (generation === requestGeneration) feedError.value = errorText(err)
  } finally {
    if (generation === requestGeneration) loadingFirstPage.value = false
  }
}

/** Next older history page; listed copies survive. */
export async function loadMore() {
  if (loadingMore.value || !hasMore.value || feedMessages.value.length === 0) return
  const generation = requestGeneration
  loadingMore.value = true
  try {
    const rows = await commandApi.history({
      channel: activeChannel.value,
      before: feedMessages.value[0].id,
      q: historyQuery(),
      limit: FIRST_PAGE_LIMIT,
    })
    if (generation !== requestGeneration) return
    const list = messageRows(rows)
    feedMessages.value = mergeMessages(feedMessages.value, list, false)
    hasMore.value = list.length >= FIRST_PAGE_LIMIT
  } catch (err) {
    if (generation === requestGeneration) feedError.value = errorText(err)
  } finally {
    if (generation === requestGeneration) loadingMore.value = false
  }
}

/** Empties the list and loads the first page again. */
export async function reloadFeed() {
  const generation = nextGeneration()
  feedMessages.value = []
  hasMore.value = true
  await loadFirstPage(generation)
}

/** Shows all channels (null), the messages without a channel (0) or one channel. */
export async function selectChannel(channel) {
  if (channel === activeChannel.value && libraryView.value === null) return
  const generation = nextGeneration()
  activeChannel.value = channel
  libraryView.value = null
  libraryMessages.value = []
  libraryNote.value = ''
  searchInput.value = ''
  serverQuery.value = ''
  unreadOnly.value = false
  feedMessages.value = []
  hasMore.value = true
  const counts = { ...newCounts.value }
  delete counts[channelKey(channel)]
  newCounts.value = counts
  await instantView(generation)
  await loadFirstPage(generation)
}

/** Starts a server search for the trimmed text; nothing more when it is blank. */
export async function searchServer(text) {
  serverQuery.value = String(text ?? '').trim()
  if (serverQuery.value === '') return
  const generation = nextGeneration()
  libraryView.value = null
  libraryMessages.value = []
  libraryNote.value = ''
  activeChannel.value = null
  unreadOnly.value = false
  feedMessages.value = []
  hasMore.value = true
  await loadFirstPage(generation)
}

/** Ends the server search and the typed filter; the channel stays. */
export async function clearSearch() {
  const generation = nextGeneration()
  searchInput.value = ''
  serverQuery.value = ''
  feedMessages.value = []
  hasMore.value = true
  await loadFirstPage(generation)
}

/** Loads further pages of the server search, up to 50, then tells how many are listed. */
export async function downloadAllResults() {
  if (serverQuery.value === '' || downloadingAll.value) return
  downloadingAll.value = true
  try {
    for (let page = 0; page < DOWNLOAD_ALL_MAX_PAGES && hasMore.value; page += 1) {
      const before = feedMessages.value.length
      await loadMore()
      if (feedMessages.value.length === before) break
    }
    showToast(`已加载 ${feedMessages.value.length} 条搜索结果`)
  } finally {
    downloadingAll.value = false
  }
}

// ---- channels ----

async function loadChannels(workspace) {
  try {
    const list = await commandApi.channels()
    if (workspace !== workspaceGeneration) return
    channels.value = Array.isArray(list) ? list : []
  } catch (err) {
    if (workspace === workspaceGeneration) feedError.value = errorText(err)
  }
}

// ---- live events ----

function matchesCurrentView(message) {
  if (serverQuery.value !== '') return false
  if (activeChannel.value === null) return true
  return (message.channel_id ?? 0) === activeChannel.value
}

const UPDATE_KEYS = ['title', 'body', 'link', 'channel_id', 'level', 'images', 'cover', 'audio']

function updatedCopy(message, payload) {
  const copy = { ...message }
  for (const key of UPDATE_KEYS) {
    if (Object.hasOwn(payload, key)) copy[key] = payload[key]
  }
  return copy
}

function withoutId(set, id) {
  if (!set.has(id)) return set
  const next = new Set(set)
  next.delete(id)
  return next
}

/** Applies one "news:event" payload to the lists. */
export function applyNewsEvent(payload) {
  if (payload === null || typeof payload !== 'object') return
  const kind = payload.type ?? 'message'
  const id = payload.id
  if (typeof id !== 'number') return
  if (kind === 'message') {
    const { type: _type, ...message } = payload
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
    const at = indexInFeed(id)
    if (at >= 0) {
      const next = feedMessages.value.slice()
      next[at] = updatedCopy(next[at], payload)
      feedMessages.value = next
    }
    if (outsideMessage.value?.id === id) {
      outsideMessage.value = updatedCopy(outsideMessage.value, payload)
    }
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
async function installStreamListeners() {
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

// ---- library ----

/**
 * Uploads the library lists that older versions kept only on this machine, once per user.
 * The local copies are given up only after every upload succeeded; with any failure they stay
 * as they are and the next sign-in tries again.
 */
async function migrateLibrary() {
  const user = currentUser()
  const flagKey = storageKey('library-migrated', user)
  if (getItem(flagKey) === '1') return
  const savedKey = storageKey('saved', user)
  const laterKey = storageKey('later', user)
  const uploads = [
    ...readIdList(savedKey).map((id) => [id, 'saved']),
    ...readIdList(laterKey).map((id) => [id, 'later']),
  ]
  let failures = 0
  for (const [id, kind] of uploads) {
    try {
      await commandApi.addLibrary(id, kind)
    } catch {
      failures += 1
    }
  }
  if (failures > 0) return
  setItem(flagKey, '1')
  if (uploads.length > 0) {
    removeItem(savedKey)
    removeItem(laterKey)
  }
}

/** The server's library ids replace the local sets. */
async function syncLibraryIds(workspace = workspaceGeneration) {
  const ids = await commandApi.libraryIds()
  if (workspace !== workspaceGeneration) return
  savedIds.value = new Set(Array.isArray(ids?.saved) ? ids.saved : [])
  laterIds.value = new Set(Array.isArray(ids?.later) ? ids.later : [])
  saveLocalState()
}

async function prepareLibrary(workspace) {
  try {
    await migrateLibrary()
  } catch {
    // tried again at the next sign-in
  }
  if (workspace !== workspaceGeneration) return
  try {
    await syncLibraryIds(workspace)
  } catch {
    // the sets keep what was stored locally
  }
}

/** Loads a library list; offline, the cached copies of the remembered ids stand in. */
async function loadLibrary(kind) {
  const workspace = workspaceGeneration
  const ids = idsOf(kind)
  const remembered = [...ids.value]
  // A list that is no longer shown (closed, or the other kind opened meanwhile) must not take
  // the place of the one on screen.
  const shown = () => workspace === workspaceGeneration && libraryView.value === kind
  libraryLoading.value = true
  libraryNote.value = ''
  try {
    const rows = await commandApi.libraryMessages(kind)
    if (workspace !== workspaceGeneration) return
    const list = messageRows(rows)
    if (shown()) libraryMessages.value = list
    ids.value = new Set(list.map((m) => m.id))
    saveLocalState()
  } catch {
    if (workspace !== workspaceGeneration) return
    let rows = []
    if (remembered.length > 0) {
      try {
        const found = await commandApi.messagesByIds(remembered)
        rows = messageRows(found)
      } catch {
        rows = []
      }
      const position = new Map(remembered.map((id, index) => [id, index]))
      rows = rows.filter((m) => position.has(m.id)).sort((a, b) => position.get(a.id) - position.get(b.id))
    }
    if (shown()) {
      if (remembered.length > 0) libraryMessages.value = rows
      libraryNote.value = LIBRARY_OFFLINE_NOTE
    }
  } finally {
    if (workspace === workspaceGeneration) libraryLoading.value = false
  }
}

/** Shows a library list, or closes it when it is already shown. */
export async function openLibrary(kind) {
  unreadOnly.value = false
  libraryNote.value = ''
  libraryMessages.value = []
  if (libraryView.value === kind) {
    libraryView.value = null
    return
  }
  libraryView.value = kind
  await loadLibrary(kind)
}

// While the old local lists still wait for their upload, an id the user removes from the
// library must not come back with the next upload attempt.
function forgetPendingUpload(kind, id) {
  const user = currentUser()
  if (migrationDone(user)) return
  const key = storageKey(kind, user)
  const stored = readIdList(key)
  if (stored.includes(id)) setItem(key, JSON.stringify(stored.filter((v) => v !== id)))
}

const LIBRARY_TOASTS = {
  later: { removed: '已从稍后阅读移除', added: '已加入「稍后阅读」队列' },
  saved: { removed: '已取消收藏', added: '已添加至「我的收藏」' },
}

/** Adds a message to a library list or removes it: shown at once, rolled back on failure. */
async function toggleLibrary(kind, id) {
  const workspace = workspaceGeneration
  const ids = idsOf(kind)
  const before = ids.value
  const removing = before.has(id)
  const message = findInFeed(id) ?? findInLibrary(id)
  ids.value = removing ? withoutId(before, id) : new Set([id, ...before])
  if (libraryView.value === kind) {
    const rest = libraryMessages.value.filter((m) => m.id !== id)
    if (removing) libraryMessages.value = rest
    else if (message) libraryMessages.value = [message, ...rest]
  }
  saveLocalState()
  try {
    if (removing) await commandApi.removeLibrary(kind, id)
    else await commandApi.addLibrary(id, kind)
  } catch (err) {
    if (workspace !== workspaceGeneration) return
    ids.value = before
    const reload = libraryView.value === kind ? loadLibrary(kind) : null
    showToast(`同步失败：${errorText(err)}`)
    await reload
    return
  }
  if (workspace !== workspaceGeneration) return
  if (removing) forgetPendingUpload(kind, id)
  const texts = LIBRARY_TOASTS[kind]
  if (texts) showToast(removing ? texts.removed : texts.added)
}

export const toggleLater = (id) => toggleLibrary('later', id)
export const toggleSaved = (id) => toggleLibrary('saved', id)

// ---- read state and the reader ----

function showMessage(id) {
  selectedMessageId.value = id
  markRead(id)
  startReadingTimer()
}

// A message that is not listed (a click on a toast or notification of a message from another
// channel, or one no longer loaded): the cache first, then the service.
async function fetchMessage(id) {
  try {
    const rows = await commandApi.messagesByIds([id])
    const found = Array.isArray(rows) ? rows.find((m) => m?.id === id) : undefined
    if (found) return found
  } catch {
    // try the service
  }
  try {
    const rows = await commandApi.history({ channel: null, before: id + 1, q: null, limit: 1 })
    const found = Array.isArray(rows) ? rows.find((m) => m?.id === id) : undefined
    if (found) return found
  } catch {
    // not available
  }
  return null
}

/**
 * Opens the reader on a message, marks it read and starts the reading timer. A message that is
 * in neither list is looked up first; when it cannot be found nothing opens.
 */
export async function openMessage(id) {
  if (findInFeed(id) || findInLibrary(id) || outsideMessage.value?.id === id) {
    showMessage(id)
    return
  }
  const workspace = workspaceGeneration
  const found = await fetchMessage(id)
  if (!found || workspace !== workspaceGeneration) return
  outsideMessage.value = found
  showMessage(id)
}

export function closeReader() {
  selectedMessageId.value = null
  outsideMessage.value = null
  stopReadingTimer()
}

// ---- the workspace ----

/** Builds the workspace after a sign-in. */
export async function initWorkspace() {
  const generation = nextGeneration()
  workspaceGeneration += 1
  const workspace = workspaceGeneration
  activeChannel.value = null
  selectedMessageId.value = null
  outsideMessage.value = null
  libraryView.value = null
  unreadOnly.value = false
  searchInput.value = ''
  serverQuery.value = ''
  feedError.value = ''
  libraryNote.value = ''
  feedMessages.value = []
  libraryMessages.value = []
  hasMore.value = true
  loadLocalState()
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
}

/** The store's share of signing out: back to the signed-out state. */
export function resetFeedStore() {
  nextGeneration()
  workspaceGeneration += 1
  feedMessages.value = []
  channels.value = []
  libraryMessages.value = []
  selectedMessageId.value = null
  outsideMessage.value = null
  activeChannel.value = null
  libraryView.value = null
  unreadOnly.value = false
  accountOpen.value = false
  streamState.value = 'offline'
  laterIds.value = new Set()
  savedIds.value = new Set()
  readIds.value = new Set()
  libraryNote.value = ''
  libraryLoading.value = false
  weeklyStats.value = { ...weeklyStats.value, readCount: 0, seconds: 0 }
  newCounts.value = {}
}

// The bubble's badge follows the unread count from page start.
watch(
  unreadCount,
  (count) => {
    commandApi.setBubbleBadge(count).catch(ignore)
  },
  { immediate: true },
)
