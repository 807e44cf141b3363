// The read state and this week's reading statistics, and their keys in the local storage.
import { computed, ref, shallowRef } from 'vue'
import { channelKey } from './channels.js'
import { feedMessages, findInFeed, newCounts } from './feed_list.js'
import { laterIds, libraryMessages, savedIds } from './library.js'
import { currentUser, getItem, migrationDone, readIdList, removeItem, setItem, storageKey } from './storage.js'
import { showToast } from './ui.js'

const READING_TICK_MS = 10000

/** The local date of this week's Monday as year-month-day without leading zeros. */
export function weekKey(date = new Date()) {
  const sinceMonday = (date.getDay() + 6) % 7
  const monday = new Date(date.getFullYear(), date.getMonth(), date.getDate() - sinceMonday)
  return `${monday.getFullYear()}-${monday.getMonth() + 1}-${monday.getDate()}`
}

export const readIds = shallowRef(new Set())
export const weeklyStats = ref({ week: weekKey(), readCount: 0, seconds: 0 })
export const weeklyMinutes = computed(() => Math.round(weeklyStats.value.seconds / 60))

/**
 * Writes the read, saved, later and statistics keys of the current user. A full storage keeps
 * the newest read ids that fit (the read list is the one that grows) so that the library and
 * the statistics are still saved. The saved and later keys are left alone while the user's old
 * local lists still wait for their upload, so a failed upload loses nothing.
 */
export function saveLocalState() {
  const user = currentUser()
  const small = [[storageKey('stats', user), JSON.stringify(weeklyStats.value)]]
  if (migrationDone(user)) {
    small.push([storageKey('saved', user), JSON.stringify([...savedIds.value])])
    small.push([storageKey('later', user), JSON.stringify([...laterIds.value])])
  }
  const readKey = storageKey('read', user)
  const unsaved = (entries) => entries.filter(([key, value]) => !setItem(key, value))
  let pending = unsaved(small)
  let read = [...readIds.value]
  let readSaved = setItem(readKey, JSON.stringify(read))
  while (!readSaved || pending.length > 0) {
    if (read.length === 0) {
      // Not even an empty read list fits: drop the key and try the others once more.
      removeItem(readKey)
      unsaved(pending)
      return
    }
    // Keep the newer half of the read ids (they are in the order they were read); writing the
    // shorter list frees room for the keys that did not fit.
    read = read.slice(Math.ceil(read.length / 2))
    readSaved = setItem(readKey, JSON.stringify(read))
    if (readSaved) pending = unsaved(pending)
  }
}

/** Reads the user's id lists and, when stored for this week, the reading statistics. */
export function loadLocalState() {
  laterIds.value = new Set(readIdList(storageKey('later')))
  savedIds.value = new Set(readIdList(storageKey('saved')))
  readIds.value = new Set(readIdList(storageKey('read')))
  const text = getItem(storageKey('stats'))
  if (text === null) return
  let stored
  try {
    stored = JSON.parse(text)
  } catch {
    return
  }
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return
  const week = weekKey()
  const sameWeek = stored.week === week
  const number = (value) => (sameWeek && typeof value === 'number' && Number.isFinite(value) ? value : 0)
  weeklyStats.value = {
    week,
    readCount: number(stored.readCount),
    seconds: number(stored.seconds),
  }
}

/** Marks one message read. */
export function markRead(id) {
  if (readIds.value.has(id)) return
  readIds.value = new Set(readIds.value).add(id)
  weeklyStats.value.readCount += 1
  const message = findInFeed(id)
  if (message) {
    const key = channelKey(message.channel_id)
    const count = newCounts.value[key]
    if (count > 0) newCounts.value = { ...newCounts.value, [key]: count - 1 }
  }
  saveLocalState()
}

/** Marks every message of the live list and of the library list read. */
export function markAllRead() {
  const next = new Set(readIds.value)
  let added = 0
  for (const list of [feedMessages.value, libraryMessages.value]) {
    for (const m of list) {
      if (!next.has(m.id)) {
        next.add(m.id)
        added += 1
      }
    }
  }
  const counted = Object.values(newCounts.value).some((n) => n > 0)
  if (added === 0 && !counted) {
    showToast('所有资讯都已标记为已读')
    return
  }
  readIds.value = next
  weeklyStats.value.readCount += added
  newCounts.value = {}
  saveLocalState()
  showToast('已全部标记为已读')
}

let readingTimer = null

export function startReadingTimer() {
  stopReadingTimer()
  readingTimer = setInterval(() => {
    weeklyStats.value.seconds += 10
    if (weeklyStats.value.seconds % 60 === 0) saveLocalState()
  }, READING_TICK_MS)
}

export function stopReadingTimer() {
  if (readingTimer === null) return
  clearInterval(readingTimer)
  readingTimer = null
  saveLocalState()
}
