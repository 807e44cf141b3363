// The reader: opening a message, listed or not, and closing it.
import { commandApi } from '../api.js'
import { findInFeed, selectedMessageId } from '../stores/feed_list.js'
import { findInLibrary } from '../stores/library.js'
import { markRead, startReadingTimer, stopReadingTimer } from '../stores/reading.js'
import { outsideMessage, workspaceGeneration } from './workspace_state.js'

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
