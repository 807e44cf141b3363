// The user's keys in the page's local storage. A storage that cannot be read or written acts as
// an empty one; only a full storage is told apart, so the caller can make room.
import { session } from './session.js'

function storage() {
  try {
    return globalThis.localStorage ?? null
  } catch {
    return null
  }
}

export function getItem(key) {
  try {
    return storage()?.getItem(key) ?? null
  } catch {
    return null
  }
}

export function removeItem(key) {
  try {
    storage()?.removeItem(key)
  } catch {
    // a storage that cannot be written keeps its old value
  }
}

function isQuotaError(err) {
  return (
    err !== null &&
    typeof err === 'object' &&
    (err.name === 'QuotaExceededError' ||
      err.name === 'NS_ERROR_DOM_QUOTA_REACHED' ||
      err.code === 22 ||
      err.code === 1014)
  )
}

/** Writes one key; false only when the storage is full. Other failures are ignored. */
export function setItem(key, value) {
  try {
    storage()?.setItem(key, value)
    return true
  } catch (err) {
    return !isQuotaError(err)
  }
}

export function currentUser() {
  return session.value?.username || 'guest'
}

/** "news:" + kind + ":" + user, the user being the session's username or "guest". */
export function storageKey(kind, user = currentUser()) {
  return `news:${kind}:${user}`
}

/** A stored id list: only the integer members of a JSON array; anything else is empty. */
export function readIdList(key) {
  const text = getItem(key) ?? '[]'
  try {
    const value = JSON.parse(text)
    return Array.isArray(value) ? value.filter((v) => Number.isInteger(v)) : []
  } catch {
    return []
  }
}

export function migrationDone(user) {
  return getItem(storageKey('library-migrated', user)) === '1'
}
