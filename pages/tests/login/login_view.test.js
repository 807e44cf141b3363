import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { fakeBridge } from '../fake_bridge.js'
import { commandApi } from '../../src/api.js'
import { session } from '../../src/stores/session.js'
import { showToast } from '../../src/stores/ui.js'
import { adoptSession, signIn } from '../../src/session/session.js'
import LoginView from '../../src/login/LoginView.vue'
import { click, flush, mount, text, type } from '../mount.js'
import { viaQrRoute } from '../picture_route.js'

vi.mock('../../src/stores/session.js', async () => {
  const { ref } = await import('vue')
  return { session: ref(null) }
})
vi.mock('../../src/stores/ui.js', async () => {
  const { ref } = await import('vue')
  return { showToast: vi.fn(), toasts: ref([]) }
})
vi.mock('../../src/session/session.js', () => ({ signIn: vi.fn(), adoptSession: vi.fn() }))

const DEFAULT_SERVER = 'https://news.orbenic.net'
// Long enough for a layer's live region to join it and say what came meanwhile.
const ANNOUNCER_JOINS_MS = 200
const PUBLIC = { register_enabled: true, sms_required: true, sms_resend_seconds: 45 }
const WECHAT = { enabled: true, official: false, mock: true }
const TICKET = { ticket: 'wx1', qr_image_url: '/qr.svg', qr_page_url: 'http://svc/p' }

let view

// Opens the screen and waits until its live region has joined it.
async function open() {
  view = mount(LoginView)
  await flush()
  await vi.advanceTimersByTimeAsync(ANNOUNCER_JOINS_MS)
  return view
}

const q = (css) => view.el.querySelector(css)
const qa = (css) => [...view.el.querySelectorAll(css)]
const button = (label) => qa('button').find((b) => text(b) === label)
const errorLine = () => text(q('.form-error'))
const noticeLine = () => text(q('.login-notice'))
const mode = () => q('.auth-view').dataset.mode

async function toRegister() {
  await click(button('立即注册'))
  expect(mode()).toBe('register')
}

async function fillRegistration(values = {}) {
  const v = {
    phone: '13900139000',
    code: '123456',
    username: 'new_user',
    password: 'secret-123',
    confirm: 'secret-123',
    agree: true,
    ...values,
  }
  await type(q('#register-phone'), v.phone)
  if (q('#register-code')) await type(q('#register-code'), v.code)
  await type(q('#register-username'), v.username)
  await type(q('#register-password'), v.password)
  await type(q('#register-confirm'), v.confirm)
  const box = q('.agreement input')
  if (box.checked !== v.agree) await click(box)
}

beforeEach(() => {
  vi.useFakeTimers()
  fakeBridge.reset()
  fakeBridge.answer('public_config', PUBLIC)
  fakeBridge.answer('wechat_config', WECHAT)
  fakeBridge.answer('create_wechat_ticket', TICKET)
  fakeBridge.answer('wechat_status', { status: 'pending' })
  session.value = null
  vi.mocked(showToast).mockReset()
  // Password sign-in goes through the real command wrapper, so its error texts come from the
  // (fake) native side as they would in the program.
  vi.mocked(signIn)
    .mockReset()
    .mockImplementation(async (server, username, password) => {
      session.value = await commandApi.login(server, username, password)
    })
  vi.mocked(adoptSession).mockReset().mockResolvedValue(undefined)
})
afterEach(() => {
  view?.unmount()
  view = null
  vi.useRealTimers()
})

describe('configuration', () => {
  it('applies the server, then reads the public and WeChat configuration, in order', async () => {
    await open()
    expect(fakeBridge.calls.map((c) => c.cmd)).toEqual(['set_server', 'public_config', 'wechat_config'])
    expect(fakeBridge.calls[0].args).toEqual({ server: DEFAULT_SERVER })
    expect(button('微信扫码登录')).toBeTruthy()
    await toRegister()
    expect(q('#register-code')).toBeTruthy()
    expect(q('.auth-note')).toBeNull()
  })

  it("starts from the session's server address", async () => {
    session.value = { server_url: 'http://svc:8080', logged_in: false }
    await open()
    expect(fakeBridge.calls[0].args).toEqual({ server: 'http://svc:8080' })
  })

  it('without registration, the footer says accounts are handed out', async () => {
    fakeBridge.answer('public_config', { ...PUBLIC, register_enabled: false })
    fakeBridge.answer('wechat_config', { ...WECHAT, enabled: false })
    await open()
    expect(text(q('.login-footer'))).toBe('账号由管理员分配，如需开通请联系管理员')
    expect(q('.login-hint')).toBeNull()
    expect(q('.wechat-button')).toBeNull()
  })

  it('keeps the defaults when the public configuration fails three times', async () => {
    fakeBridge.answer('public_config', () => {
      throw '网络连接失败'
    })
    view = mount(LoginView)
    await flush()
    await vi.advanceTimersByTimeAsync(2400)
    expect(fakeBridge.callsOf('public_config')).toHaveLength(3)
    expect(fakeBridge.callsOf('wechat_config')).toHaveLength(1)
    expect(button('立即注册')).toBeTruthy()
    expect(text(q('.login-hint'))).toBe('新账号注册后需管理员审核通过才能登录')
    await toRegister()
    expect(q('#register-code')).toBeNull()
    expect(text(q('.auth-note'))).toBe('短信服务尚未启用，本次注册免验证码，提交后由管理员审核开通。')
  })

  it('hides WeChat after three failures and tries once more when the window gains focus', async () => {
    let fail = true
    fakeBridge.answer('wechat_config', () => {
      if (fail) throw '网络连接失败'
      return WECHAT
    })
    view = mount(LoginView)
    await vi.advanceTimersByTimeAsync(2400)
    expect(fakeBridge.callsOf('wechat_config')).toHaveLength(3)
    expect(q('.wechat-button')).toBeNull()
    fail = false
    window.dispatchEvent(new Event('focus'))
    await flush()
    expect(fakeBridge.callsOf('wechat_config')).toHaveLength(4)
    expect(q('.wechat-button')).toBeTruthy()
    window.dispatchEvent(new Event('focus'))
    await flush()
    expect(fakeBridge.callsOf('wechat_config')).toHaveLength(4)
  })

  it('the server field reloads the configuration for the new address when left', async () => {
    await open()
    // The button says whether the field it shows is open.
    expect(button('服务器设置').getAttribute('aria-expanded')).toBe('false')
    await click(button('服务器设置'))
    expect(button('服务器设置').getAttribute('aria-expanded')).toBe('true')
    const input = q('.field.compact input')
    expect(input.getAttribute('placeholder')).toBe(DEFAULT_SERVER)
    await type(input, '  http://other:9000  ')
    input.dispatchEvent(new Event('blur'))
    await flush()
    expect(fakeBridge.callsOf('set_server').at(-1).args).toEqual({ server: 'http://other:9000' })
    expect(input.value).toBe('http://other:9000')
    expect(fakeBridge.calls.slice(-3).map((c) => c.cmd)).toEqual(['set_server', 'public_config', 'wechat_config'])
    await click(button('服务器设置'))
    expect(q('.field.compact')).toBeNull()
    expect(button('服务器设置').getAttribute('aria-expanded')).toBe('false')
  })

  it('an older load still retrying does not overwrite a newer one', async () => {
    let slow = true
    fakeBridge.answer('wechat_config', () => {
      if (slow) throw '网络连接失败'
      return WECHAT
    })
    view = mount(LoginView)
    await flush()
    slow = false
    await click(button('服务器设置'))
    q('.field.compact input').dispatchEvent(new Event('blur'))
    await flush()
    expect(q('.wechat-button')).toBeTruthy()
    slow = true
    await vi.advanceTimersByTimeAsync(3000)
    expect(q('.wechat-button')).toBeTruthy()
  })
})

describe('password sign-in', () => {
  it.each([
    ['', 'pw'],
    ['   ', 'pw'],
    ['demo', ''],
  ])('account %j and password %j: asks for both', async (account, password) => {
    await open()
    await type(q('#login-account'), account)
    await type(q('#login-password'), password)
    await click(button('登 录'))
    expect(errorLine()).toBe('请输入账号和密码')
    expect(fakeBridge.callsOf('login')).toEqual([])
  })

  it('signs in with the trimmed account and the password as typed', async () => {
    await open()
    await type(q('#login-account'), '  demo ')
    await type(q('#login-password'), ' demo1234 ')
    await click(button('登 录'))
    expect(fakeBridge.callsOf('login')[0].args).toEqual({
      server: DEFAULT_SERVER,
      username: 'demo',
      password: ' demo1234 ',
    })
  })

  it("shows the command's error text and forgets the password", async () => {
    fakeBridge.answer('login', () => {
      throw '账号或密码错误'
    })
    await open()
    await type(q('#login-account'), 'demo')
    await type(q('#login-password'), 'wrong-pass')
    await click(q('.eye-button'))
    expect(q('#login-password').type).toBe('text')
    await click(button('登 录'))
    expect(errorLine()).toBe('账号或密码错误')
    expect(q('#login-password').value).toBe('')
    expect(document.body.innerHTML).not.toContain('wrong-pass')
    expect(button('登 录').disabled).toBe(false)
  })

  it('is busy while the sign-in runs and ignores a second submission', async () => {
    let answer
    fakeBridge.answer('login', () => new Promise((r) => (answer = r)))
    await open()
    await type(q('#login-account'), 'demo')
    await type(q('#login-password'), 'demo1234')
    q('#login-password').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await flush()
    const primary = q('.primary-button')
    expect(text(primary)).toBe('登录中…')
    expect([primary.disabled, primary.getAttribute('aria-disabled')]).toEqual([false, 'true'])
    q('#login-password').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await flush()
    expect(fakeBridge.callsOf('login')).toHaveLength(1)
    answer({ logged_in: true })
    await flush()
    expect(text(primary)).toBe('登 录')
  })

  it('an empty server field becomes the default address', async () => {
    await open()
    await click(button('服务器设置'))
    await type(q('.field.compact input'), '   ')
    await type(q('#login-account'), 'demo')
    await type(q('#login-password'), 'demo1234')
    await click(button('登 录'))
    expect(fakeBridge.callsOf('set_server').at(-1).args).toEqual({ server: DEFAULT_SERVER })
    expect(q('.field.compact input').value).toBe(DEFAULT_SERVER)
    expect(fakeBridge.callsOf('login')[0].args.server).toBe(DEFAULT_SERVER)
  })

  it('a failed set_server is said on the card and the sign-in still goes ahead', async () => {
    fakeBridge.answer('set_server', () => {
      throw 'No space left on device (os error 28)'
    })
    await open()
    expect(q('.form-error').textContent).toBe('保存失败：No space left on device (os error 28)')
    await type(q('#login-account'), 'demo')
    await type(q('#login-password'), 'demo1234')
    await click(button('登 录'))
    // The sign-in names its server itself.
    expect(fakeBridge.callsOf('login')).toHaveLength(1)
  })

  it('the eye button titles follow the state; the close button quits', async () => {
    await open()
    const eye = q('.eye-button')
    expect([eye.title, eye.getAttribute('aria-label')]).toEqual(['显示密码', '显示密码'])
    await click(eye)
    expect([eye.title, eye.getAttribute('aria-label')]).toEqual(['隐藏密码', '隐藏密码'])
    await click(q('.login-close'))
    expect(fakeBridge.callsOf('quit_app')).toHaveLength(1)
    await click(q('.login-legal .link-button'))
    expect(fakeBridge.callsOf('plugin:opener|open_url')).toHaveLength(1)
  })
})

describe('keyboard', () => {
  const focusedId = () => document.activeElement?.id

  it('starts on the first field of each form', async () => {
    await open()
    expect(focusedId()).toBe('login-account')
    await toRegister()
    expect(focusedId()).toBe('register-phone')
    await click(button('去登录'))
    expect(focusedId()).toBe('login-account')
    await click(button('忘记密码？'))
    expect(focusedId()).toBe('reset-phone')
  })

  // A disabled button drops the focus it has: while busy the button is marked so, stays enabled,
  // and ignores presses. Each row: how to reach the form, the command held back, the button.
  it.each([
    ['登 录', async () => signInFilled(), 'login', () => button('登录中…')],
    [
      '注 册',
      async () => (await toRegister(), await fillRegistration()),
      'register_account',
      () => button('提交中…'),
    ],
    [
      '确认重置',
      async () => (await click(button('忘记密码？')), await fillReset()),
      'reset_password',
      () => button('提交中…'),
    ],
    ['获取验证码 (registration)', registerPhone, 'send_sms', () => q('.ghost-button.inset')],
    ['获取验证码 (reset)', resetPhone, 'send_sms', () => q('.ghost-button.inset')],
  ])('%s keeps focus while busy and after a refusal', async (label, reach, cmd, busyButton) => {
    let refuse
    fakeBridge.answer(cmd, () => new Promise((_resolve, reject) => (refuse = reject)))
    await open()
    await reach()
    const pressed = button(label.split(' (')[0])
    pressed.focus()
    await click(pressed)
    expect(busyButton()).toBe(pressed)
    expect([document.activeElement, pressed.disabled, pressed.getAttribute('aria-disabled')]).toEqual([
      pressed,
      false,
      'true',
    ])
    await click(pressed)
    expect(fakeBridge.callsOf(cmd)).toHaveLength(1)
    refuse('服务暂时不可用')
    await flush()
    expect([document.activeElement, pressed.getAttribute('aria-disabled')]).toEqual([pressed, null])
  })

  it('the code button keeps focus while it counts down', async () => {
    fakeBridge.answer('send_sms', { sent: true, resend_seconds: 30 })
    await open()
    await registerPhone()
    const code = button('获取验证码')
    code.focus()
    await click(code)
    expect([text(code), document.activeElement, code.disabled, code.getAttribute('aria-disabled')]).toEqual([
      '30s',
      code,
      false,
      'true',
    ])
    await click(code)
    expect(fakeBridge.callsOf('send_sms')).toHaveLength(1)
  })

  it('names the eye buttons that have no title by what they do', async () => {
    await open()
    await toRegister()
    const eye = q('#register-password').parentElement.querySelector('.eye-button')
    expect([eye.title, eye.getAttribute('aria-label')]).toEqual(['', '显示密码'])
    await click(eye)
    expect(eye.getAttribute('aria-label')).toBe('隐藏密码')
  })

  it('the WeChat overlay is a named dialog that takes focus and gives it back on Escape', async () => {
    await open()
    const opener = button('微信扫码登录')
    opener.focus()
    await click(opener)
    await vi.advanceTimersByTimeAsync(50)
    const modal = q('.wechat-modal')
    expect([modal.getAttribute('role'), modal.getAttribute('aria-modal')]).toEqual(['dialog', 'true'])
    expect(text(document.getElementById(modal.getAttribute('aria-labelledby')))).toBe('微信扫码')
    expect(modal.contains(document.activeElement)).toBe(true)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    await flush()
    await vi.advanceTimersByTimeAsync(50)
    expect(q('.wechat-modal')).toBeNull()
    expect(document.activeElement).toBe(opener)
  })
})

describe('SMS codes', () => {
  it('checks the phone before sending', async () => {
    await open()
    await toRegister()
    await type(q('#register-phone'), '12345678901')
    await click(button('获取验证码'))
    expect(errorLine()).toBe('请填写正确的 11 位手机号')
    expect(fakeBridge.callsOf('send_sms')).toEqual([])
  })

  it.each([
    ['register', '立即注册', '#register-phone'],
    ['reset', '忘记密码？', '#reset-phone'],
  ])('sends the trimmed phone for %s and counts down from the answer', async (purpose, link, field) => {
    fakeBridge.answer('send_sms', { sent: true, sms_required: true, resend_seconds: 1, detail: null })
    await open()
    await click(button(link))
    await type(q(field), ' 13900139000')
    await click(button('获取验证码'))
    expect(fakeBridge.callsOf('send_sms')[0].args).toEqual({ phone: '13900139000', purpose })
    expect(noticeLine()).toBe('验证码已发送')
    // Said to screen readers through the screen's own live region.
    expect(text(q('.login-page > .live-announcer'))).toBe('验证码已发送')
    const code = q('.ghost-button.inset')
    expect(text(code)).toBe('1s')
    expect([code.disabled, code.getAttribute('aria-disabled')]).toEqual([false, 'true'])
    await vi.advanceTimersByTimeAsync(1000)
    expect(text(code)).toBe('获取验证码')
    expect([code.disabled, code.getAttribute('aria-disabled')]).toEqual([false, null])
  })

  it('an answer without a wait counts down from the configured one', async () => {
    fakeBridge.answer('send_sms', { sent: true, resend_seconds: 0 })
    await open()
    await toRegister()
    await type(q('#register-phone'), '13900139000')
    await click(button('获取验证码'))
    expect(text(q('.ghost-button.inset'))).toBe('45s')
    await vi.advanceTimersByTimeAsync(1000)
    expect(text(q('.ghost-button.inset'))).toBe('44s')
  })

  it.each([
    [{ sent: false, detail: '短信额度已用完' }, '短信额度已用完'],
    [{ sent: false, detail: '' }, '短信服务尚未启用'],
    [{ sent: false, detail: null }, '短信服务尚未启用'],
  ])('%j is a notice and starts no countdown', async (answer, notice) => {
    fakeBridge.answer('send_sms', answer)
    await open()
    await toRegister()
    await type(q('#register-phone'), '13900139000')
    await click(button('获取验证码'))
    expect(noticeLine()).toBe(notice)
    expect(q('.form-error')).toBeNull()
    expect(text(q('.ghost-button.inset'))).toBe('获取验证码')
  })

  it('a refused code shows the error text', async () => {
    fakeBridge.answer('send_sms', () => {
      throw '该手机号已被其他账号绑定'
    })
    await open()
    await toRegister()
    await type(q('#register-phone'), '13900139000')
    await click(button('获取验证码'))
    expect(errorLine()).toBe('该手机号已被其他账号绑定')
    expect(button('获取验证码').disabled).toBe(false)
  })

  it('leaving for sign-in stops the countdown', async () => {
    fakeBridge.answer('send_sms', { sent: true, resend_seconds: 30 })
    await open()
    await toRegister()
    await type(q('#register-phone'), '13900139000')
    await click(button('获取验证码'))
    expect(text(q('.ghost-button.inset'))).toBe('30s')
    await click(button('去登录'))
    await toRegister()
    expect(text(q('.ghost-button.inset'))).toBe('获取验证码')
  })
})

describe('registration', () => {
  it('shows the first failed check and sends nothing', async () => {
    await open()
    await toRegister()
    await fillRegistration({ username: ' 张三 ' })
    await click(button('注 册'))
    expect(errorLine()).toBe('用户名只能包含字母、数字、下划线和短横线')
    await fillRegistration({ agree: false })
    await click(button('注 册'))
    expect(errorLine()).toBe('请先阅读并同意用户协议与隐私政策')
    expect(fakeBridge.callsOf('register_account')).toEqual([])
  })

  it('sends the trimmed fields with the code and shows the answer', async () => {
    fakeBridge.answer('register_account', { status: 'active', review_required: false, message: '注册成功' })
    await open()
    await toRegister()
    await fillRegistration({ phone: ' 13900139000', code: ' 123456 ', username: ' new_user ' })
    await click(button('有邀请码？点此填写（可免审核）'))
    expect(button('有邀请码？点此填写（可免审核）')).toBeUndefined()
    await type(q('#register-invite'), ' INV-1 ')
    await click(button('注 册'))
    expect(fakeBridge.callsOf('register_account')[0].args).toEqual({
      username: 'new_user',
      password: 'secret-123',
      phone: '13900139000',
      smsCode: '123456',
      inviteCode: 'INV-1',
    })
    expect(text(q('.auth-success'))).toBe('注册成功')
    expect(q('#register-phone')).toBeNull()
    await click(button('去登录'))
    expect(mode()).toBe('login')
    expect(q('#login-account').value).toBe('new_user')
  })

  it('without SMS codes sends neither a code nor an empty invite code', async () => {
    fakeBridge.answer('public_config', { ...PUBLIC, sms_required: false })
    fakeBridge.answer('register_account', { message: '' })
    await open()
    await toRegister()
    await fillRegistration()
    await click(button('注 册'))
    expect(fakeBridge.callsOf('register_account')[0].args).toEqual({
      username: 'new_user',
      password: 'secret-123',
      phone: '13900139000',
    })
    expect(text(q('.auth-success'))).toBe('注册已提交')
  })

  it('a refusal shows its text and clears both passwords', async () => {
    fakeBridge.answer('register_account', () => {
      throw '用户名已被占用'
    })
    await open()
    await toRegister()
    await fillRegistration()
    await click(button('注 册'))
    expect(errorLine()).toBe('用户名已被占用')
    expect(q('#register-password').value).toBe('')
    expect(q('#register-confirm').value).toBe('')
    expect(q('#register-username').value).toBe('new_user')
  })
})

async function signInFilled() {
  await type(q('#login-account'), 'demo')
  await type(q('#login-password'), 'demo1234')
}

async function registerPhone() {
  await toRegister()
  await type(q('#register-phone'), '13900139000')
}

async function resetPhone() {
  await click(button('忘记密码？'))
  await type(q('#reset-phone'), '13800138000')
}

async function fillReset(values = {}) {
  const v = { phone: '13800138000', code: '123456', password: 'newpw1', confirm: 'newpw1', ...values }
  await type(q('#reset-phone'), v.phone)
  await type(q('#reset-code'), v.code)
  await type(q('#reset-password'), v.password)
  await type(q('#reset-confirm'), v.confirm)
}

describe('password reset', () => {
  it('without SMS codes explains and disables both buttons', async () => {
    fakeBridge.answer('public_config', { ...PUBLIC, sms_required: false })
    await open()
    await click(button('忘记密码？'))
    expect(text(q('.auth-note'))).toBe('短信服务尚未启用，暂时无法自助找回，请联系管理员重置密码。')
    expect(button('获取验证码').disabled).toBe(true)
    expect(button('确认重置').disabled).toBe(true)
  })

  it('checks the form, resets, and returns to sign-in with the phone filled in', async () => {
    await open()
    await click(button('忘记密码？'))
    await fillReset({ confirm: 'newpw2' })
    await click(button('确认重置'))
    expect(errorLine()).toBe('两次输入的新密码不一致')
    await fillReset({ phone: ' 13800138000 ' })
    await click(button('确认重置'))
    expect(fakeBridge.callsOf('reset_password')[0].args).toEqual({
      phone: '13800138000',
      smsCode: '123456',
      newPassword: 'newpw1',
    })
    expect(mode()).toBe('login')
    expect(noticeLine()).toBe('密码已重置，请用新密码登录')
    expect(q('#login-account').value).toBe('13800138000')
  })

  it('a refusal stays on the form with its text', async () => {
    fakeBridge.answer('reset_password', () => {
      throw '验证码错误或已过期'
    })
    await open()
    await click(button('忘记密码？'))
    await fillReset()
    await click(button('确认重置'))
    expect(mode()).toBe('forgot')
    expect(errorLine()).toBe('验证码错误或已过期')
    expect(q('#reset-password').value).toBe('')
    await click(button('返回登录'))
    expect(q('.form-error')).toBeNull()
  })
})

// The error line is said by an alert made anew for each error (this engine tells a screen reader
// of an alert element added, not of changed text), and the fields it is about are invalid and
// described by the line (a plain paragraph: the engine gives no description from an alert).
describe('the error line, as a screen reader hears it', () => {
  const refuse = (text) => () => {
    throw text
  }
  const signInWith = (account, password) => async () => {
    await type(q('#login-account'), account)
    await type(q('#login-password'), password)
    await click(button('登 录'))
  }
  const registerWith = (values) => async () => {
    await toRegister()
    await fillRegistration(values)
    await click(button('注 册'))
  }
  // Each row: what the user does, the service's answers, the line's id and text, the invalid fields.
  it.each([
    [
      'an empty sign-in',
      signInWith('', ''),
      {},
      'login-error',
      '请输入账号和密码',
      ['#login-account', '#login-password'],
    ],
    ['an empty password', signInWith('demo', ''), {}, 'login-error', '请输入账号和密码', ['#login-password']],
    [
      'a refused sign-in',
      signInWith('demo', 'x'),
      { login: refuse('账号或密码错误') },
      'login-error',
      '账号或密码错误',
      ['#login-account', '#login-password'],
    ],
    [
      'a sign-in that fails on the way',
      signInWith('demo', 'x'),
      { login: refuse('网络连接失败') },
      'login-error',
      '网络连接失败',
      [],
    ],
    [
      'a bad phone number',
      registerWith({ phone: '1' }),
      {},
      'register-error',
      '请填写正确的 11 位手机号',
      ['#register-phone'],
    ],
    [
      'passwords that differ',
      registerWith({ confirm: 'other-123' }),
      {},
      'register-error',
      '两次输入的密码不一致',
      ['#register-confirm'],
    ],
    [
      'no agreement',
      registerWith({ agree: false }),
      {},
      'register-error',
      '请先阅读并同意用户协议与隐私政策',
      ['.agreement input'],
    ],
    [
      'a code asked for a bad number',
      async () => {
        await toRegister()
        await type(q('#register-phone'), '123')
        await click(button('获取验证码'))
      },
      {},
      'register-error',
      '请填写正确的 11 位手机号',
      ['#register-phone'],
    ],
    [
      'a bad reset code',
      async () => {
        await click(button('忘记密码？'))
        await type(q('#reset-phone'), '13800138000')
        await type(q('#reset-code'), '12')
        await click(button('确认重置'))
      },
      {},
      'reset-error',
      '请填写短信验证码',
      ['#reset-code'],
    ],
    // The service's refusals name no field; their texts do.
    [
      'a phone the service says is taken',
      registerWith({}),
      { register_account: refuse('该手机号已被其他账号绑定') },
      'register-error',
      '该手机号已被其他账号绑定',
      ['#register-phone'],
    ],
    [
      'a registration code the service refuses',
      registerWith({}),
      { register_account: refuse('验证码错误或已过期') },
      'register-error',
      '验证码错误或已过期',
      ['#register-code'],
    ],
    [
      'a user name the service says is taken',
      registerWith({}),
      { register_account: refuse('用户名已被占用') },
      'register-error',
      '用户名已被占用',
      ['#register-username'],
    ],
    [
      'a code refused for a phone that is taken',
      async () => {
        await toRegister()
        await type(q('#register-phone'), '13900139000')
        await click(button('获取验证码'))
      },
      { send_sms: refuse('该手机号已被其他账号绑定') },
      'register-error',
      '该手机号已被其他账号绑定',
      ['#register-phone'],
    ],
    [
      'a reset code the service refuses',
      async () => {
        await click(button('忘记密码？'))
        await fillReset()
        await click(button('确认重置'))
      },
      { reset_password: refuse('验证码错误或已过期') },
      'reset-error',
      '验证码错误或已过期',
      ['#reset-code'],
    ],
    [
      'a reset for a phone bound to no account',
      async () => {
        await click(button('忘记密码？'))
        await fillReset()
        await click(button('确认重置'))
      },
      { reset_password: refuse('该手机号未绑定任何账号') },
      'reset-error',
      '该手机号未绑定任何账号',
      ['#reset-phone'],
    ],
    [
      'a refusal about no field',
      registerWith({}),
      { register_account: refuse('当前未开放注册') },
      'register-error',
      '当前未开放注册',
      [],
    ],
  ])('%s', async (_name, act, answers, lineId, lineText, invalid) => {
    for (const [cmd, answer] of Object.entries(answers)) fakeBridge.answer(cmd, answer)
    await open()
    await act()
    const line = q('.form-error')
    const alert = q('[role="alert"]')
    expect([line.id, line.getAttribute('role'), text(line), text(alert)]).toEqual([
      lineId,
      null,
      lineText,
      lineText,
    ])
    const marked = invalid.map((css) => q(css))
    for (const field of qa('.auth-view input')) {
      const tied = marked.includes(field)
      expect([
        field.id || field.type,
        field.getAttribute('aria-invalid'),
        field.getAttribute('aria-describedby'),
      ]).toEqual([field.id || field.type, tied ? 'true' : null, tied ? lineId : null])
    }
  })

  it('says the same error again as a new alert, and lets the fields go with it', async () => {
    await open()
    await click(button('登 录'))
    const first = q('[role="alert"]')
    await click(button('登 录'))
    const second = q('[role="alert"]')
    expect(text(second)).toBe('请输入账号和密码')
    expect(second).not.toBe(first)
    expect(first.isConnected).toBe(false)
    fakeBridge.answer('login', () => new Promise(() => {}))
    await signInWith('demo', 'pw')()
    expect([q('.form-error'), q('[role="alert"]')]).toEqual([null, null])
    expect(qa('[aria-invalid], [aria-describedby="login-error"]')).toEqual([])
  })
})

describe('WeChat overlay', () => {
  const SESSION = { server_url: 'http://svc', logged_in: true, username: 'wx_1' }

  async function confirmWith(hasPassword) {
    fakeBridge.answer('wechat_status', { status: 'confirmed', session: SESSION, has_password: hasPassword })
    await vi.advanceTimersByTimeAsync(2000)
    await flush()
  }

  it('opens over the card and closes again', async () => {
    await open()
    await click(button('微信扫码登录'))
    expect(text(q('.wechat-modal h2'))).toBe('微信扫码')
    expect(q('.wechat-modal img').getAttribute('src')).toBe(viaQrRoute(`${DEFAULT_SERVER}/qr.svg`))
    await click(button('返回账号密码登录'))
    expect(q('.wechat-modal')).toBeNull()
    await click(button('微信扫码登录'))
    await click(q('.wechat-modal-close'))
    expect(q('.wechat-modal')).toBeNull()
    expect(fakeBridge.callsOf('create_wechat_ticket')).toHaveLength(2)
  })

  it.each([
    [false, 1],
    [null, 1],
    [true, 0],
  ])('a sign-in with has_password %s adopts the session and shows %s toasts', async (hasPassword, toasts) => {
    await open()
    await click(button('微信扫码登录'))
    await confirmWith(hasPassword)
    expect(q('.wechat-modal')).toBeNull()
    expect(adoptSession).toHaveBeenCalledWith(SESSION)
    expect(vi.mocked(showToast).mock.calls).toEqual(
      toasts ? [['微信快捷账号：建议在账号中心设置登录名与密码']] : [],
    )
  })

  it('a WeChat sign-in during a password sign-in only closes the overlay', async () => {
    fakeBridge.answer('login', () => new Promise(() => {}))
    await open()
    await click(button('微信扫码登录'))
    // The overlay covers the card, but the password form's Enter still reaches it.
    await type(q('#login-account'), 'demo')
    await type(q('#login-password'), 'demo1234')
    q('#login-password').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await flush()
    await confirmWith(true)
    expect(q('.wechat-modal')).toBeNull()
    expect(adoptSession).not.toHaveBeenCalled()
  })

  it('a failed adoption shows its text', async () => {
    vi.mocked(adoptSession).mockRejectedValue('加载失败')
    await open()
    await click(button('微信扫码登录'))
    await confirmWith(true)
    expect(errorLine()).toBe('加载失败')
  })

  it('a ticket that cannot be made reaches the error line once the overlay is closed', async () => {
    fakeBridge.answer('create_wechat_ticket', () => {
      throw '微信登录未开启'
    })
    await open()
    await click(button('微信扫码登录'))
    expect(text(q('.wechat-hint'))).toBe('微信登录未开启')
    await click(button('返回账号密码登录'))
    expect(errorLine()).toBe('微信登录未开启')
    await click(button('微信扫码登录'))
    await click(button('返回账号密码登录'))
    // opening clears the line; the new failure sets it again
    expect(errorLine()).toBe('微信登录未开启')
  })

  // The panel is a modal layer: the card's error line beneath it is hidden from screen readers,
  // so the panel says the failure itself, in the panel's language.
  it.each([
    ['微信登录未开启', '微信登录未开启'],
    ['error sending request for url (http://svc/api/wechat/qr)', '二维码获取失败，请重试'],
  ])('a ticket refused with %j is shown and said in the panel as %j', async (refusal, said) => {
    fakeBridge.answer('create_wechat_ticket', () => {
      throw refusal
    })
    await open()
    await click(button('微信扫码登录'))
    await vi.advanceTimersByTimeAsync(ANNOUNCER_JOINS_MS)
    expect([text(q('.wechat-hint')), text(q('.wechat-modal .live-announcer'))]).toEqual([said, said])
    await click(button('返回账号密码登录'))
    expect(errorLine()).toBe(said)
  })

  it('closing the overlay stops its polling', async () => {
    await open()
    await click(button('微信扫码登录'))
    await vi.advanceTimersByTimeAsync(2000)
    await click(button('返回账号密码登录'))
    await vi.advanceTimersByTimeAsync(10000)
    expect(fakeBridge.callsOf('wechat_status')).toHaveLength(1)
  })
})

it('leaving the screen removes its focus listener and timers', async () => {
  fakeBridge.answer('send_sms', { sent: true, resend_seconds: 30 })
  await open()
  await toRegister()
  await type(q('#register-phone'), '13900139000')
  await click(button('获取验证码'))
  view.unmount()
  view = null
  await nextTick()
  expect(vi.getTimerCount()).toBe(0)
  const before = fakeBridge.callsOf('wechat_config').length
  window.dispatchEvent(new Event('focus'))
  await flush()
  expect(fakeBridge.callsOf('wechat_config')).toHaveLength(before)
})
