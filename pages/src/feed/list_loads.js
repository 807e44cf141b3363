// The list loads: the first and further history pages of the current view, the channel and
// search views, and the channel list of the workspace.
import { commandApi, errorText } from '../api.js'
import { lowerBound, mergeMessages, messageRows } from './messages.js'
import { forgetRecalled } from './recalled.js'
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

// The oldest message known to be continuous with the service in the current view: from it up to
// the newest, the list holds every message the service holds. Listed messages below it came
// from the cache and may have holes (the program was closed while messages came). Older pages
// are asked from it, never from the oldest listed. Kept with the view's generation, so a new
// view starts with nothing known.
let continuity = { generation: -1, from: null }

function continuousFrom() {
  return continuity.generation === requestGeneration ? continuity.from : null
}

function noteContinuousFrom(generation, id) {
  const known = continuity.generation === generation ? continuity.from : null
  continuity = { generation, from: known === null ? id : Math.min(known, id) }
}

// The listed messages a history answer shows recalled: those inside the range it speaks for
// (from its oldest up to just below `before`, or up to its newest without one) that it lacks.
// A search speaks for no range: a message the text does not match is left out, not recalled.
function recalledBy(list, before) {
  if (list.length === 0 || serverQuery.value !== '') return []
  const given = new Set(list.map((m) => m.id))
  let low = Infinity
  let high = -Infinity
  for (const id of given) {
    low = Math.min(low, id)
    high = Math.max(high, id)
  }
  if (before !== null) high = before - 1
  const listed = feedMessages.value
  const gone = []
  for (let at = lowerBound(listed, low); at < listed.length && listed[at].id <= high; at += 1) {
    if (!given.has(listed[at].id)) gone.push(listed[at].id)
  }
  return gone
}

// One history page of the current view: below `before`, or the newest without it. Its rows
// replace listed copies on the newest page and leave them on an older one; listed messages it
// shows recalled leave every list.
async function loadPage(generation, before) {
  const rows = await commandApi.history({
    channel: activeChannel.value,
    ...(before === null ? {} : { before }),
    q: historyQuery(),
    limit: FIRST_PAGE_LIMIT,
  })
  if (generation !== requestGeneration) return
  const list = messageRows(rows)
  const gone = recalledBy(list, before)
  let listed = feedMessages.value
  if (gone.length > 0) {
    const drop = new Set(gone)
    listed = listed.filter((m) => !drop.has(m.id))
  }
  feedMessages.value = mergeMessages(listed, list, before === null)
  for (const id of gone) forgetRecalled(id)
  if (list.length > 0) noteContinuousFrom(generation, lowerId(list))
  hasMore.value = list.length >= FIRST_PAGE_LIMIT
}

function lowerId(list) {
  let low = Infinity
  for (const m of list) low = Math.min(low, m.id)
  return low
}

/** First history page of the current view; its rows replace listed copies. */
export async function loadFirstPage(generation = requestGeneration) {
  // A view that was replaced before its load started has nothing to ask for.
  if (generation !== requestGeneration) return
  loadingFirstPage.value = true
  feedError.value = ''
  try {
    await loadPage(generation, null)
  } catch (err) {
    if (generation === requestGeneration) feedError.value = errorText(err)
  } finally {
    if (generation === requestGeneration) loadingFirstPage.value = false
  }
}

/**
 * Next older history page, from the oldest message continuous with the service; listed copies
 * survive. Before any page answered, the newest page is asked for.
 */
export function loadMore() {
  // One older page at a time: a call while one is on its way waits for that one.
  if (loadingMore.value) return olderPage.generation === requestGeneration ? olderPage.done : done
  if (loadingFirstPage.value || !hasMore.value || feedMessages.value.length === 0) return done
  const generation = requestGeneration
  loadingMore.value = true
  olderPage = { generation, done: loadOlderPage(generation) }
  return olderPage.done
}

const done = Promise.resolve()
let olderPage = { generation: -1, done }

async function loadOlderPage(generation) {
  try {
    await loadPage(generation, continuousFrom())
  } catch (err) {
    if (generation === requestGeneration) feedError.value = errorText(err)
  } finally {
    if (generation === requestGeneration) loadingMore.value = false
  }
}

/**
 * Closes the gap between the newest pages and the messages listed from the cache: older pages
 * are asked for, one after another, until every listed message is continuous with the service
 * (or the service has no older one). After an absence the cache's newest and the service's
 * newest page are apart by every message that came meanwhile.
 */
export async function fillGap(generation = requestGeneration) {
  while (generation === requestGeneration && hasMore.value) {
    const from = continuousFrom()
    const listed = feedMessages.value
    if (from === null || listed.length === 0 || listed[0].id >= from) return
    await loadMore()
    // A failed page, or one that brought nothing older, ends this round.
    if (continuousFrom() === from) return
  }
}

/** The first page of the view, then the gap below it. */
async function loadView(generation) {
  await loadFirstPage(generation)
  await fillGap(generation)
}

/** Empties the list and loads the first page again. */
export async function reloadFeed() {
  const generation = nextGeneration()
  feedMessages.value = []
  hasMore.value = true
  await loadView(generation)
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
  await loadView(generation)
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
  await loadView(generation)
}

/** Ends the server search and the typed filter; the channel stays. */
export async function clearSearch() {
  const generation = nextGeneration()
  searchInput.value = ''
  serverQuery.value = ''
  feedMessages.value = []
  hasMore.value = true
  await loadView(generation)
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
