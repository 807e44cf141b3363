// The library's loads and toggles: the one-time upload of the old local lists, the server's
// ids, the shown list with its offline stand-in, and adding or removing one message.
import { commandApi, errorText } from '../api.js'
import { messageRows } from './messages.js'
import {
  currentUser,
  getItem,
  migrationDone,
  readIdList,
  removeItem,
  setItem,
  storageKey,
} from '../stores/storage.js'
import { findInFeed, unreadOnly } from '../stores/feed_list.js'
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
import { saveLocalState } from '../stores/reading.js'
import { showToast } from '../stores/ui.js'
import { withoutId, workspaceGeneration } from './workspace_state.js'

const LIBRARY_OFFLINE_NOTE = '网络不可用，当前显示本地缓存的文库内容'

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

export async function prepareLibrary(workspace) {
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
