// The list loads: the first and further history pages of the current view, the channel and
// search views, and the channel list of the workspace.
import { commandApi, errorText } from '../api.js'
import { mergeMessages, messageRows } from './messages.js'
import {
  activeChannel,
  downloadingAll,
  feedError,
  feedMessages,
  hasMore,
  loadingFirstPage,
  loadingMore,
  newCounts,
  nextGeneration,
  requestGeneration,
  searchInput,
  serverQuery,
  unreadOnly,
} from '../stores/feed_list.js'
import { libraryMessages, libraryNote, libraryView } from '../stores/library.js'
import { channelKey, channels } from '../stores/channels.js'
import { showToast } from '../stores/ui.js'
import { workspaceGeneration } from './workspace_state.js'

const FIRST_PAGE_LIMIT = 50
const INSTANT_VIEW_LIMIT = 100
const DOWNLOAD_ALL_MAX_PAGES = 50

function historyQuery() {
  return serverQuery.value === '' ? null : serverQuery.value
}

export async function instantView(generation) {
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
export async function loadFirstPage(generation = requestGeneration) {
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

export async function loadChannels(workspace) {
  try {
    const list = await commandApi.channels()
    if (workspace !== workspaceGeneration) return
    channels.value = Array.isArray(list) ? list : []
  } catch (err) {
    if (workspace === workspaceGeneration) feedError.value = errorText(err)
  }
}
