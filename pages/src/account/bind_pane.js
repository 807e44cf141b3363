// Tab "绑定": the phone number (bind, change), WeChat (bind by QR code) and unbinding either.
// Its timers end with the dialog: an answer that comes back after dispose() starts none again.
import { reactive, toRef } from 'vue'
import { commandApi, errorText, openExternal } from '../api.js'
import { showToast } from '../stores/ui.js'
import { useQrTicket } from '../login/qr_ticket.js'
import {
  CODE_ERROR,
  PHONE_ERROR,
  PHONE_FORM_REFUSALS,
  UNBIND_REFUSALS,
  isValidCode,
  isValidPhone,
  phoneBound,
} from './rules.js'
import { clearFormError, fieldsOfServiceError, setFormError } from '../ui/form_error.js'
import { announce } from '../ui/announce.js'

/** @param {ReturnType<import('./profile_pane.js').useProfilePane>} profilePane */
export function useBindPane(profilePane) {
  // Each part below adds its own fields.
  const state = reactive({})
  const life = { disposed: false }
  const phone = usePhoneBind(state, profilePane, life)
  const unbind = useUnbind(state, profilePane)
  const wechat = useWechatBind(state, profilePane)

  function dispose() {
    life.disposed = true
    phone.stop()
    wechat.stop()
  }

  return { state, ...phone.actions, ...unbind.actions, ...wechat.actions, dispose }
}

function usePhoneBind(state, profilePane, life) {
  Object.assign(state, {
    phoneInput: '',
    codeInput: '',
    // The phone form's error line (ui/form_error.js).
    phoneError: '',
    phoneErrorFields: [],
    phoneErrorSeq: 0,
    phoneInfo: '',
    sendingCode: false,
    binding: false,
    countdown: 0,
    phoneMode: 'view',
  })
  let countdownTimer = null

  function stopCountdown() {
    if (countdownTimer !== null) clearInterval(countdownTimer)
    countdownTimer = null
  }

  function startBindCountdown(seconds) {
    stopCountdown()
    if (life.disposed) return
    state.countdown = Math.max(1, seconds)
    countdownTimer = setInterval(() => {
      state.countdown -= 1
      if (state.countdown <= 0) stopCountdown()
    }, 1000)
  }

  async function sendBindCode() {
    if (state.sendingCode || state.countdown > 0) return
    if (!isValidPhone(state.phoneInput)) {
      setFormError(state, 'phoneError', PHONE_ERROR, ['phone'])
      return
    }
    state.sendingCode = true
    clearFormError(state, 'phoneError')
    state.phoneInfo = ''
    try {
      const answer = await commandApi.sendSms(state.phoneInput.trim(), 'bind')
      if (answer?.sent === false) {
        state.phoneInfo = answer.detail || '短信服务尚未启用'
      } else {
        startBindCountdown(answer?.resend_seconds || 60)
        state.phoneInfo = '验证码已发送'
      }
      // Shown as a plain line: said through the centre's live region.
      announce(state.phoneInfo)
    } catch (err) {
      const text = errorText(err)
      setFormError(state, 'phoneError', text, fieldsOfServiceError(PHONE_FORM_REFUSALS, text))
    } finally {
      state.sendingCode = false
    }
  }

  /** Binds the phone typed; true when it is bound. */
  async function submitPhoneBind() {
    if (state.binding) return false
    clearFormError(state, 'phoneError')
    state.phoneInfo = ''
    if (!isValidPhone(state.phoneInput)) {
      setFormError(state, 'phoneError', PHONE_ERROR, ['phone'])
      return false
    }
    if (!isValidCode(state.codeInput)) {
      setFormError(state, 'phoneError', CODE_ERROR, ['code'])
      return false
    }
    state.binding = true
    const wasBound = phoneBound(profilePane.state.profile)
    try {
      profilePane.adoptProfile(await commandApi.bindPhone(state.phoneInput.trim(), state.codeInput.trim()))
      state.phoneInput = ''
      state.codeInput = ''
      state.phoneMode = 'view'
      state.phoneInfo = wasBound ? '手机号已更换' : '手机号已绑定'
      showToast(state.phoneInfo)
      return true
    } catch (err) {
      const text = errorText(err)
      setFormError(state, 'phoneError', text, fieldsOfServiceError(PHONE_FORM_REFUSALS, text))
      return false
    } finally {
      state.binding = false
    }
  }

  function changePhone() {
    state.phoneMode = 'change'
    clearFormError(state, 'phoneError')
    state.phoneInfo = ''
  }

  function cancelPhoneChange() {
    state.phoneMode = 'view'
    state.phoneInput = ''
    state.codeInput = ''
    clearFormError(state, 'phoneError')
    state.phoneInfo = ''
  }

  return {
    actions: { sendBindCode, startBindCountdown, submitPhoneBind, changePhone, cancelPhoneChange },
    stop: stopCountdown,
  }
}

function useUnbind(state, profilePane) {
  // unbindError is the confirmation's error line (ui/form_error.js).
  Object.assign(state, {
    unbindTarget: null,
    unbindPassword: '',
    unbindError: '',
    unbindErrorFields: [],
    unbindErrorSeq: 0,
    unbinding: false,
  })

  function openUnbind(target) {
    state.unbindTarget = target
    state.unbindPassword = ''
    clearFormError(state, 'unbindError')
  }

  function cancelUnbind() {
    openUnbind(null)
  }

  /** Unbinds what the confirmation is about; true when it is unbound. */
  async function confirmUnbind() {
    const target = state.unbindTarget
    if (!target || state.unbinding) return false
    state.unbinding = true
    clearFormError(state, 'unbindError')
    const password = profilePane.state.profile?.has_password === true ? state.unbindPassword : null
    try {
      const profile =
        target === 'phone' ? await commandApi.unbindPhone(password) : await commandApi.unbindWechat(password)
      profilePane.adoptProfile(profile)
      cancelUnbind()
      showToast(target === 'phone' ? '手机号已解绑' : '微信已解绑')
      return true
    } catch (err) {
      const text = errorText(err)
      setFormError(state, 'unbindError', text, fieldsOfServiceError(UNBIND_REFUSALS, text))
      return false
    } finally {
      state.unbinding = false
    }
  }

  return { actions: { openUnbind, cancelUnbind, confirmUnbind } }
}

function useWechatBind(state, profilePane) {
  const ticket = useQrTicket({
    requestTicket: () => commandApi.createWechatBindTicket(),
    isConfirmed: (answer) => answer.status === 'confirmed',
    onConfirmed: async () => {
      try {
        profilePane.adoptProfile(await commandApi.getMe())
      } catch {
        return // a profile that cannot be read leaves the panel as it is; polling has stopped
      }
      ticket.cancel()
      showToast('微信已绑定')
    },
    // A failed simulated scan is said in the panel, as a failed ticket is.
    onError: (text) => (ticket.qr.detail = text),
    // A ticket already held stays, and with it the panel, until the new one arrives.
    clearOnRefresh: ['imageUrl', 'pageUrl', 'detail'],
  })
  const { qr } = ticket
  Object.assign(state, {
    wechatConfig: null,
    bindTicket: toRef(qr, 'ticket'),
    qrImageUrl: toRef(qr, 'imageUrl'),
    qrPageUrl: toRef(qr, 'pageUrl'),
    bindDetail: toRef(qr, 'detail'),
    bindState: toRef(qr, 'status'),
  })

  async function loadWechatConfig() {
    if (state.wechatConfig) return
    try {
      const config = await commandApi.wechatConfig()
      state.wechatConfig = { enabled: config?.enabled === true, mock: config?.mock === true }
    } catch {
      state.wechatConfig = { enabled: false, mock: false }
    }
  }

  function openWechatPage() {
    if (qr.pageUrl) {
      openExternal(qr.pageUrl).catch(() => {
        // A link the desktop refuses to open stays unopened; the page has no better way.
      })
    }
  }

  return {
    actions: {
      loadWechatConfig,
      startWechatBind: ticket.refresh,
      pollWechatBind: ticket.poll,
      cancelWechatBind: ticket.cancel,
      simulateWechatScan: ticket.mockConfirm,
      openWechatPage,
    },
    stop: ticket.dispose,
  }
}
