// The sign-in screen's state, shared by its three forms: the server address, the service's
// configuration, the form shown, and the busy flag and the error and notice lines. The forms keep
// their input here, so switching modes and back finds it as it was left. The error line is a form
// error line (ui/form_error.js): the fields it is about are marked and described by it.
import { inject, provide, reactive, ref } from 'vue'
import { commandApi, errorText } from '../api.js'
import { session } from '../stores/session.js'
import { DEFAULT_SERVER_URL } from './config.js'
import { withRetry } from './retry.js'
import { clearFormError, fieldErrorAttrs, setFormError } from '../ui/form_error.js'
import { announce } from '../ui/announce.js'

const SCREEN = Symbol('login screen')

// The id of each form's error line, by mode.
export const ERROR_LINE_ID = { login: 'login-error', register: 'register-error', forgot: 'reset-error' }

/** The screen of the calling component's sign-in view (made by createLoginScreen). */
export function useLoginScreen() {
  return inject(SCREEN)
}

/** Makes the screen's state and gives it to the view's forms. */
export function createLoginScreen() {
  const server = ref(session.value?.server_url || DEFAULT_SERVER_URL)
  const serverShown = ref(false)
  // "login", "register" or "forgot"
  const mode = ref('login')
  const status = reactive({ busy: false, error: '', errorFields: [], errorSeq: 0, notice: '' })
  const registerSuccess = ref('')

  // From the service's public and WeChat configuration.
  const config = reactive({
    registerEnabled: true,
    smsRequired: false,
    resendSeconds: 60,
    wechatEnabled: false,
    wechatMock: false,
  })

  const forms = {
    signIn: reactive({ account: '', password: '', passwordShown: false }),
    register: reactive({
      phone: '',
      code: '',
      username: '',
      password: '',
      confirm: '',
      invite: '',
      passwordShown: false,
      confirmShown: false,
      inviteShown: false,
      agreed: false,
    }),
    reset: reactive({
      phone: '',
      code: '',
      password: '',
      confirm: '',
      passwordShown: false,
      confirmShown: false,
    }),
  }

  /**
   * Sends the server field (or the default when it is empty) to the native side. A failed save
   * keeps the stored server, natively and at the next start: the card says so.
   */
  async function applyServer() {
    const value = server.value.trim() || DEFAULT_SERVER_URL
    server.value = value
    try {
      await commandApi.setServer(value)
    } catch (err) {
      fail(`保存失败：${errorText(err)}`, ['server'])
    }
  }

  // A load started later (the server field changed again) wins over one still retrying: the older
  // one must not put the previous server's configuration on screen.
  let configLoad = 0

  async function loadAuthConfig() {
    const load = ++configLoad
    await applyServer()
    if (load !== configLoad) return
    try {
      const answer = await withRetry(() => commandApi.publicConfig())
      if (load !== configLoad) return
      config.registerEnabled = Boolean(answer?.register_enabled)
      config.smsRequired = Boolean(answer?.sms_required)
      config.resendSeconds = answer?.sms_resend_seconds || 60
    } catch {
      // keep what is known: registration offered, no codes, 60 s
    }
    if (load !== configLoad) return
    try {
      const answer = await withRetry(() => commandApi.wechatConfig())
      if (load !== configLoad) return
      config.wechatEnabled = Boolean(answer?.enabled)
      config.wechatMock = Boolean(answer?.mock)
    } catch {
      if (load === configLoad) config.wechatEnabled = false
    }
  }

  // One more try at the WeChat configuration when the window regains focus, once per screen.
  let wechatRefreshed = false

  async function refreshWechatConfig() {
    if (config.wechatEnabled || wechatRefreshed) return
    wechatRefreshed = true
    try {
      const answer = await commandApi.wechatConfig()
      config.wechatEnabled = Boolean(answer?.enabled)
      config.wechatMock = Boolean(answer?.mock)
    } catch {
      // nothing changes
    }
  }

  /** Puts `text` on the error line, about the fields of keys `fields`. */
  function fail(text, fields = []) {
    setFormError(status, 'error', text, fields)
  }

  /** Puts `text` on the notice line; screen readers hear it through the screen's live region. */
  function tell(text) {
    status.notice = text
    announce(text)
  }

  /** The error attributes of the field of `key` in the form shown. */
  function fieldError(key) {
    return fieldErrorAttrs(status, 'error', key, ERROR_LINE_ID[mode.value])
  }

  function switchMode(next) {
    mode.value = next
    clearFormError(status, 'error')
    status.notice = ''
    registerSuccess.value = ''
  }

  /** Clears the lines for a new submission; false while one is still running. */
  function beginSubmit() {
    if (status.busy) return false
    clearFormError(status, 'error')
    status.notice = ''
    return true
  }

  /**
   * Runs a submission after saving the server: busy meanwhile, a failure's text on the error
   * line, about the fields `fieldsOf(text)` names. However it ends, the form's passwords are
   * cleared, so none stays on screen or in the page.
   */
  async function submit(send, form, fieldsOf = () => []) {
    status.busy = true
    try {
      await applyServer()
      await send()
    } catch (err) {
      const text = errorText(err)
      fail(text, fieldsOf(text))
    } finally {
      status.busy = false
      form.password = ''
      if ('confirm' in form) form.confirm = ''
    }
  }

  const screen = {
    server,
    serverShown,
    mode,
    status,
    registerSuccess,
    config,
    forms,
    applyServer,
    loadAuthConfig,
    refreshWechatConfig,
    switchMode,
    beginSubmit,
    submit,
    fail,
    tell,
    fieldError,
  }
  provide(SCREEN, screen)
  return screen
}
