import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { h, nextTick, reactive } from 'vue'
import { fakeBridge } from '../fake_bridge.js'
import { createLoginScreen } from '../../src/login/screen.js'
import LoginView from '../../src/login/LoginView.vue'
import SmsPasswordFields from '../../src/login/SmsPasswordFields.vue'
import { click, flush, mount, text, type } from '../mount.js'

vi.mock('../../src/stores/session.js', async () => {
  const { ref } = await import('vue')
  return { session: ref(null) }
})
vi.mock('../../src/stores/ui.js', async () => {
  const { ref } = await import('vue')
  return { showToast: vi.fn(), toasts: ref([]) }
})
vi.mock('../../src/session/session.js', () => ({ signIn: vi.fn(), adoptSession: vi.fn() }))

const TEXTS = { phoneHint: 'p', password: '密码一', passwordHint: 'a', confirm: '密码二', confirmHint: 'b' }

let view
let screen
const q = (css) => view.el.querySelector(css)
const codeButton = () => q('.ghost-button.inset')

const emptyForm = () =>
  reactive({ phone: '', code: '', password: '', confirm: '', passwordShown: false, confirmShown: false })

/** The group alone, under a sign-in screen of its own. */
function mountGroup(props) {
  const Host = {
    setup() {
      screen = createLoginScreen()
      return () => h(SmsPasswordFields, { texts: TEXTS, ...props })
    },
  }
  view = mount(Host)
}

beforeEach(() => {
  vi.useFakeTimers()
  fakeBridge.reset()
})
afterEach(() => {
  view?.unmount()
  view = null
  vi.useRealTimers()
})

describe('the SMS code and password group', () => {
  it('writes each field into the form it is given, under ids of its purpose', async () => {
    const form = emptyForm()
    mountGroup({ purpose: 'reset', form })
    await type(q('#reset-phone'), '13900139000')
    await type(q('#reset-code'), '123456')
    await type(q('#reset-password'), 'one')
    await type(q('#reset-confirm'), 'two')
    expect({ ...form }).toMatchObject({ phone: '13900139000', code: '123456', password: 'one', confirm: 'two' })
    expect(text(q('label[for="reset-confirm"]'))).toBe('密码二')
  })

  it.each([
    [{ codeShown: false }, false, null],
    [{ canSend: false }, true, true],
    [{}, true, false],
  ])('%j: code field shown %s, its button disabled %s', async (props, shown, disabled) => {
    mountGroup({ purpose: 'register', form: emptyForm(), ...props })
    await nextTick()
    expect(Boolean(q('#register-code'))).toBe(shown)
    expect(codeButton()?.disabled ?? null).toBe(disabled)
  })

  it('leaves no countdown running once it is gone', async () => {
    fakeBridge.answer('send_sms', { sent: true, resend_seconds: 30 })
    const form = emptyForm()
    mountGroup({ purpose: 'register', form })
    await type(q('#register-phone'), '13900139000')
    await click(codeButton())
    expect(screen.status.notice).toBe('验证码已发送')
    expect(text(codeButton())).toBe('30s')
    view.unmount()
    view = null
    expect(vi.getTimerCount()).toBe(0)
  })
})

it('the registration and reset forms keep their own input across switches', async () => {
  fakeBridge.answer('public_config', { register_enabled: true, sms_required: true })
  view = mount(LoginView)
  await flush()
  const button = (label) => [...view.el.querySelectorAll('button')].find((b) => text(b) === label)
  await click(button('立即注册'))
  await type(q('#register-phone'), '13900139000')
  await type(q('#register-password'), 'kept-while-away')
  await click(button('去登录'))
  await click(button('忘记密码？'))
  expect(q('#reset-phone').value).toBe('')
  await type(q('#reset-phone'), '13700137000')
  await click(button('返回登录'))
  await click(button('立即注册'))
  expect(q('#register-phone').value).toBe('13900139000')
  expect(q('#register-password').value).toBe('kept-while-away')
  await click(button('去登录'))
  await click(button('忘记密码？'))
  expect(q('#reset-phone').value).toBe('13700137000')
})
