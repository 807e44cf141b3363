// The account centre's state and actions. One instance lives as long as the dialog: it is made
// when the dialog opens and disposed of when it closes, so nothing survives to the next opening.
import { reactive, toRef } from 'vue'
import { commandApi, errorText, openExternal } from '../api.js'
import { showToast, reloadFeed } from '../feed/store.js'
import { adoptCacheCondition } from '../feed/cache_health.js'
import { adoptSessionProfile, uploadChosenAvatar } from './avatar.js'
import {
  AVATAR_TYPES,
  CODE_ERROR,
  PHONE_ERROR,
  isValidCode,
  isValidPhone,
  passwordError,
  phoneBound,
  retentionToast,
} from './rules.js'

export const POLL_INTERVAL_MS = 2000

export function createAccountCentre() {
  const state = reactive({
    tab: 'profile',
    // profile
    profile: null,
    loading: true,
    loadError: '',
    nameInput: '',
    savingProfile: false,
    uploadingAvatar: false,
    // password
    currentPassword: '',
    newPassword: '',
    confirmPassword: '',
    passwordError: '',
    savingPassword: false,
    // phone
    phoneInput: '',
    codeInput: '',
    phoneError: '',
    phoneInfo: '',
    sendingCode: false,
    binding: false,
    countdown: 0,
    phoneMode: 'view',
    // unbind
    unbindTarget: null,
    unbindPassword: '',
    unbindError: '',
    unbinding: false,
    // WeChat
    wechatConfig: null,
    bindTicket: '',
    qrImageUrl: '',
    qrPageUrl: '',
    bindDetail: '',
    bindState: 'idle',
    // cache
    cacheInfo: null,
    cacheBusy: false,
  })

  let countdownTimer = null
  let pollTimer = null
  // An answer that comes back after the dialog has closed must not start a timer again.
  let disposed = false

  function adoptProfile(profile) {
    state.profile = profile
    state.nameInput = profile?.display_name ?? ''
    adoptSessionProfile(profile)
  }

  async function loadProfile() {
    state.loading = true
    state.loadError = ''
    try {
      adoptProfile(await commandApi.getMe())
    } catch (err) {
      state.loadError = errorText(err)
    } finally {
      state.loading = false
    }
  }

  async function saveProfile() {
    if (state.savingProfile) return
    state.savingProfile = true
    try {
      const name = state.nameInput.trim()
      adoptProfile(await commandApi.updateProfile(name === '' ? null : name))
      showToast('资料已保存')
    } catch (err) {
      showToast(`保存失败：${errorText(err)}`)
    } finally {
      state.savingProfile = false
    }
  }

  /** The picker's change: `input` is the file input. */
  function onAvatarChosen(input) {
    return uploadChosenAvatar(input, {
      busy: toRef(state, 'uploadingAvatar'),
      // The picker lists only these types, but a typed path can name any file.
      acceptsType: (type) => AVATAR_TYPES.includes(type),
      typeToast: '头像仅支持 JPG / PNG / GIF / WebP 图片',
      adopt: adoptProfile,
    })
  }

  async function submitPasswordChange() {
    if (!state.profile || state.savingPassword) return
    const hasPassword = state.profile.has_password === true
    state.passwordError = ''
    const problem = passwordError({
      hasPassword,
      current: state.currentPassword,
      next: state.newPassword,
      confirm: state.confirmPassword,
    })
    if (problem) {
      state.passwordError = problem
      return
    }
    state.savingPassword = true
    try {
      await commandApi.changePassword(hasPassword ? state.currentPassword : null, state.newPassword)
      state.currentPassword = ''
      state.newPassword = ''
      state.confirmPassword = ''
      showToast('密码已更新')
      await loadProfile()
    } catch (err) {
      state.passwordError = errorText(err)
    } finally {
      state.savingPassword = false
    }
  }

  function stopCountdown() {
    if (countdownTimer !== null) clearInterval(countdownTimer)
    countdownTimer = null
  }

  function startBindCountdown(seconds) {
    stopCountdown()
    if (disposed) return
    state.countdown = Math.max(1, seconds)
    countdownTimer = setInterval(() => {
      state.countdown -= 1
      if (state.countdown <= 0) stopCountdown()
    }, 1000)
  }

  async function sendBindCode() {
    if (state.sendingCode || state.countdown > 0) return
    if (!isValidPhone(state.phoneInput)) {
      state.phoneError = PHONE_ERROR
      return
    }
    state.sendingCode = true
    state.phoneError = ''
    state.phoneInfo = ''
    try {
      const answer = await commandApi.sendSms(state.phoneInput.trim(), 'bind')
      if (answer?.sent === false) {
        state.phoneInfo = answer.detail || '短信服务尚未启用'
      } else {
        startBindCountdown(answer?.resend_seconds || 60)
        state.phoneInfo = '验证码已发送'
      }
    } catch (err) {
      state.phoneError = errorText(err)
    } finally {
      state.sendingCode = false
    }
  }

  async function submitPhoneBind() {
    if (state.binding) return
    state.phoneError = ''
    state.phoneInfo = ''
    if (!isValidPhone(state.phoneInput)) {
      state.phoneError = PHONE_ERROR
      return
    }
    if (!isValidCode(state.codeInput)) {
      state.phoneError = CODE_ERROR
      return
    }
    state.binding = true
    const wasBound = phoneBound(state.profile)
    try {
      adoptProfile(await commandApi.bindPhone(state.phoneInput.trim(), state.codeInput.trim()))
      state.phoneInput = ''
      state.codeInput = ''
      state.phoneMode = 'view'
      state.phoneInfo = wasBound ? '手机号已更换' : '手机号已绑定'
      showToast(state.phoneInfo)
    } catch (err) {
      state.phoneError = errorText(err)
    } finally {
      state.binding = false
    }
  }

  function changePhone() {
    state.phoneMode = 'change'
    state.phoneError = ''
    state.phoneInfo = ''
  }

  function cancelPhoneChange() {
    state.phoneMode = 'view'
    state.phoneInput = ''
    state.codeInput = ''
    state.phoneError = ''
    state.phoneInfo = ''
  }

  function openUnbind(target) {
    state.unbindTarget = target
    state.unbindPassword = ''
    state.unbindError = ''
  }

  function cancelUnbind() {
    openUnbind(null)
  }

  async function confirmUnbind() {
    const target = state.unbindTarget
    if (!target || state.unbinding) return
    state.unbinding = true
    state.unbindError = ''
    const password = state.profile?.has_password === true ? state.unbindPassword : null
    try {
      const profile = target === 'phone'
        ? await commandApi.unbindPhone(password)
        : await commandApi.unbindWechat(password)
      adoptProfile(profile)
      cancelUnbind()
      showToast(target === 'phone' ? '手机号已解绑' : '微信已解绑')
    } catch (err) {
      state.unbindError = errorText(err)
    } finally {
      state.unbinding = false
    }
  }

  async function loadWechatConfig() {
    if (state.wechatConfig) return
    try {
      const config = await commandApi.wechatConfig()
      state.wechatConfig = { enabled: config?.enabled === true, mock: config?.mock === true }
    } catch {
      state.wechatConfig = { enabled: false, mock: false }
    }
  }

  function stopPolling() {
    if (pollTimer !== null) clearInterval(pollTimer)
    pollTimer = null
  }

  async function startWechatBind() {
    stopPolling()
    state.bindState = 'loading'
    state.bindDetail = ''
    state.qrImageUrl = ''
    state.qrPageUrl = ''
    try {
      const ticket = await commandApi.createWechatBindTicket()
      state.bindTicket = ticket.ticket
      state.qrImageUrl = ticket.qr_image_url || ''
      state.qrPageUrl = ticket.qr_page_url || ''
      state.bindState = 'pending'
      if (!ticket.qr_image_url) state.bindDetail = '二维码暂不可用，可在浏览器中打开扫码页'
      if (!disposed) pollTimer = setInterval(pollWechatBind, POLL_INTERVAL_MS)
    } catch (err) {
      state.bindState = 'failed'
      state.bindDetail = errorText(err)
    }
  }

  async function pollWechatBind() {
    if (!state.bindTicket) return
    try {
      const answer = await commandApi.wechatStatus(state.bindTicket)
      switch (answer?.status) {
        case 'confirmed':
          stopPolling()
          adoptProfile(await commandApi.getMe())
          cancelWechatBind()
          showToast('微信已绑定')
          break
        case 'scanning':
          state.bindState = 'scanning'
          break
        case 'expired':
        case 'cancelled':
        case 'failed':
          stopPolling()
          state.bindState = 'expired'
          state.bindDetail = answer.detail || '二维码已失效，请刷新'
          break
        default:
          break
      }
    } catch {
      // the next tick asks again
    }
  }

  function cancelWechatBind() {
    stopPolling()
    state.bindTicket = ''
    state.qrImageUrl = ''
    state.qrPageUrl = ''
    state.bindDetail = ''
    state.bindState = 'idle'
  }

  async function simulateWechatScan() {
    if (!state.bindTicket) return
    try {
      await commandApi.wechatMockConfirm(state.bindTicket, null)
    } catch (err) {
      state.bindDetail = errorText(err)
    }
  }

  function openWechatPage() {
    if (state.qrPageUrl) openExternal(state.qrPageUrl).catch(() => {})
  }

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

  /** Makes a tab current and loads what it needs. */
  function selectTab(key) {
    if (state.tab === key) return
    state.tab = key
    if (key === 'cache') loadCacheInfo()
    else if (key === 'bind') loadWechatConfig()
  }

  function dispose() {
    disposed = true
    stopCountdown()
    stopPolling()
  }

  return {
    state,
    adoptProfile,
    loadProfile,
    saveProfile,
    onAvatarChosen,
    submitPasswordChange,
    sendBindCode,
    startBindCountdown,
    submitPhoneBind,
    changePhone,
    cancelPhoneChange,
    openUnbind,
    cancelUnbind,
    confirmUnbind,
    loadWechatConfig,
    startWechatBind,
    pollWechatBind,
    cancelWechatBind,
    simulateWechatScan,
    openWechatPage,
    loadCacheInfo,
    setRetention,
    clearLocalCache,
    selectTab,
    dispose,
  }
}
