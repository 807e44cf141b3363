// Tab "缓存": what the local message cache holds, its retention, and emptying it.
import { reactive } from 'vue'
import { commandApi, errorText } from '../api.js'
import { reloadFeed } from '../feed/store.js'
import { showToast } from '../stores/ui.js'
import { adoptCacheCondition } from '../feed/cache_health.js'
import { retentionToast } from './rules.js'

export function useCachePane() {
  const state = reactive({ cacheInfo: null, cacheBusy: false })

  async function loadCacheInfo() {
    try {
      state.cacheInfo = await commandApi.cacheInfo()
      adoptCacheCondition(state.cacheInfo)
    } catch (err) {
      showToast(`读取缓存信息失败：${errorText(err)}`)
    }
  }

  async function setRetention(days) {
    if (state.cacheBusy) return
    state.cacheBusy = true
    try {
      state.cacheInfo = await commandApi.setCacheRetention(days)
      adoptCacheCondition(state.cacheInfo)
      showToast(retentionToast(days))
    } catch (err) {
      showToast(`设置失败：${errorText(err)}`)
    } finally {
      state.cacheBusy = false
    }
  }

  async function clearLocalCache() {
    if (state.cacheBusy) return
    state.cacheBusy = true
    try {
      const removed = await commandApi.clearCache()
      await reloadFeed()
      await loadCacheInfo()
      showToast(`已清空 ${removed} 条本地缓存`)
    } catch (err) {
      showToast(`清空失败：${errorText(err)}`)
    } finally {
      state.cacheBusy = false
    }
  }

  return { state, loadCacheInfo, setRetention, clearLocalCache }
}
