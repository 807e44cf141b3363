// The page's side of updates: when to ask the platform updater, and the shared state that the
// header's menu entry and the update dialog show.
import { reactive } from 'vue'
import { errorText } from '../api.js'
import { appVersion, checkUpdate, downloadAndInstallUpdate, releaseUpdate } from '../bridge.js'
import { showToast } from '../stores/ui.js'

export const AUTO_CHECK_DELAY_MS = 5000
export const CHECK_TIMEOUT_MS = 15000

export const updateState = reactive({
  appVersion: '',
  checking: false,
  installing: false,
  downloadProgress: null,
  updateError: '',
  availableUpdate: null,
  pendingUpdate: null,
  checkScheduled: false,
})

export async function loadAppVersion() {
  if (updateState.appVersion) return
  try {
    updateState.appVersion = String(await appVersion())
  } catch {
    // the menu entry shows no version
  }
}

export async function checkForUpdate(manual = false) {
  if (updateState.checking || updateState.installing) return
  updateState.checking = true
  updateState.updateError = ''
  try {
    const update = await checkUpdate(CHECK_TIMEOUT_MS)
    if (!update) {
      if (manual) {
        showToast(updateState.appVersion ? `已是最新版本 v${updateState.appVersion}` : '已是最新版本')
      }
      return
    }
    updateState.pendingUpdate = update
    updateState.availableUpdate = {
      version: update.version,
      body: update.body ?? '',
      date: update.date ?? '',
    }
  } catch (err) {
    updateState.updateError = errorText(err)
    if (manual) showToast(`检查更新失败：${updateState.updateError}`)
  } finally {
    updateState.checking = false
  }
}

export function scheduleUpdateCheck(delay = AUTO_CHECK_DELAY_MS) {
  if (updateState.checkScheduled) return
  updateState.checkScheduled = true
  setTimeout(() => checkForUpdate(false), delay)
}

/** Percent shown for `received` of `total` bytes: at most 99 until the end is reported. */
export function progressPercent(received, total) {
  if (!(total > 0)) return null
  return Math.min(99, Math.floor((received / total) * 100 + 0.5))
}

export async function installUpdate() {
  const update = updateState.pendingUpdate
  if (!update || updateState.installing) return
  updateState.installing = true
  updateState.updateError = ''
  updateState.downloadProgress = null
  let total = 0
  let received = 0
  try {
    await downloadAndInstallUpdate(update, (event) => {
      if (event.event === 'Started') {
        total = event.data?.contentLength ?? 0
        updateState.downloadProgress = total > 0 ? 0 : null
      } else if (event.event === 'Progress') {
        received += event.data?.chunkLength ?? 0
        updateState.downloadProgress = progressPercent(received, total)
      } else if (event.event === 'Finished') {
        updateState.downloadProgress = 100
      }
    })
  } catch (err) {
    updateState.installing = false
    updateState.downloadProgress = null
    updateState.updateError = errorText(err)
    showToast(`更新失败：${updateState.updateError}`)
  }
}

export function dismissUpdate() {
  updateState.availableUpdate = null
  updateState.updateError = ''
  updateState.installing = false
  updateState.downloadProgress = null
  const update = updateState.pendingUpdate
  if (update) {
    updateState.pendingUpdate = null
    releaseUpdate(update).catch(() => {
      // Dropping a downloaded update the user declined: if the shell already let go of it,
      // there is nothing left to release.
    })
  }
}
