import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick } from 'vue'
import { fakeBridge } from '../fake_bridge.js'
import { focusedOpener } from '../mount.js'
import { resetStore, session, toasts } from './store_mock.js'
import * as prefs from './prefs_mock.js'
import { currentTheme } from '../../src/theme/theme.js'
import AccountDialog from '../../src/account/AccountDialog.vue'
import { cacheError, reportCacheError } from '../../src/feed/cache_health.js'
import { viaAvatarRoute, viaQrRoute } from '../picture_route.js'
import { announce } from '../../src/ui/announce.js'

vi.mock('../../src/feed/store.js', () => import('./store_mock.js'))
vi.mock('../../src/stores/session.js', () => import('./store_mock.js'))
vi.mock('../../src/stores/ui.js', () => import('./store_mock.js'))
vi.mock('../../src/alerts/prefs.js', () => import('./prefs_mock.js'))
vi.mock('../../src/alerts/sounds.js', () => import('./prefs_mock.js'))

const PROFILE = {
  username: 'demo',
  display_name: '演示用户',
  avatar_url: null,
  role: 'reader',
  phone: null,
  phone_verified: false,
  vip_status: 'active',
  vip_days_left: 20,
  vip_expires_at: '2031-05-06T00:00:00Z',
  has_password: true,
  wechat_bound: false,
}

const flush = async () => {
  for (let i = 0; i < 5; i += 1) await new Promise((resolve) => setTimeout(resolve, 0))
  await nextTick()
}

let app
let root
let closed

async function open(profileAnswer = PROFILE) {
  fakeBridge.answer('get_me', typeof profileAnswer === 'function' ? profileAnswer : () => profileAnswer)
  root = document.createElement('div')
  document.body.appendChild(root)
  closed = 0
  app = createApp(AccountDialog, {
    onClose: () => {
      closed += 1
    },
  })
  app.mount(root)
  await flush()
}

// The centre's live region joins it a moment after it opened, and says what came meanwhile.
const announcerJoined = async () => {
  await new Promise((resolve) => setTimeout(resolve, 200))
  await flush()
}

const $ = (css) => root.querySelector(css)
const $$ = (css) => [...root.querySelectorAll(css)]
const text = (css) => $(css)?.textContent.trim()
async function tab(key) {
  $(`.account-tab[data-tab="${key}"]`).click()
  await flush()
}

beforeEach(() => {
  cacheError.value = ''
  fakeBridge.reset()
  resetStore()
  prefs.resetPrefs()
  session.value = {
    server_url: 'http://svc',
    logged_in: true,
    username: 'demo',
    display_name: null,
    avatar_url: null,
    role: 'reader',
  }
})

afterEach(() => {
  app?.unmount()
  root?.remove()
  app = null
})

describe('opening', () => {
  it('shows only the loading text while get_me is out', async () => {
    await open(() => new Promise(() => {}))
    expect(text('.account-loading')).toBe('正在加载账号资料…')
    expect($('.account-tabs')).toBeNull()
    expect($('.account-identity')).toBeNull()
  })

  it('shows who is signed in, the membership and six tabs starting on 资料', async () => {
    await open({ ...PROFILE, avatar_url: '/avatars/1.png' })
    expect(text('.account-head h2')).toBe('账号中心')
    expect(text('.account-name')).toBe('演示用户')
    expect(text('.account-meta')).toBe('@demo · 只读读者')
    expect($('.member-chip').className).toBe('member-chip active')
    expect(text('.member-chip')).toBe('会员有效 · 剩 20 天')
    expect($('.account-avatar img').getAttribute('src')).toBe(viaAvatarRoute('http://svc/avatars/1.png'))
    expect($('.account-avatar-input').getAttribute('accept')).toBe('image/png,image/jpeg,image/gif,image/webp')
    expect($$('.account-tab').map((b) => b.textContent.trim())).toEqual([
      '资料',
      '账号',
      '绑定',
      '提醒',
      '外观',
      '缓存',
    ])
    expect($$('.account-tab[aria-selected="true"]').map((b) => b.dataset.tab)).toEqual(['profile'])
    expect($$('.account-fact dd').map((d) => d.textContent.trim())).toEqual([
      '会员有效 · 剩 20 天',
      '2031-05-06',
      '只读读者',
    ])
  })

  it('says "正在上传…" on the disabled avatar button while an upload runs', async () => {
    let finish
    fakeBridge.answer(
      'upload_avatar',
      () =>
        new Promise((resolve) => {
          finish = resolve
        }),
    )
    await open()
    const input = $('.account-avatar-input')
    Object.defineProperty(input, 'files', {
      configurable: true,
      value: [new File([new Uint8Array([1, 2, 3])], 'a.png', { type: 'image/png' })],
    })
    input.dispatchEvent(new Event('change'))
    await flush()
    const edit = $('.account-avatar-edit')
    expect([edit.textContent.trim(), edit.title, edit.disabled]).toEqual(['正在上传…', '正在上传…', true])
    finish({ ...PROFILE, avatar_url: '/avatars/2.png' })
    await flush()
    expect([edit.textContent.trim(), edit.title, edit.disabled]).toEqual(['', '更换头像', false])
    expect($('.account-avatar img').getAttribute('src')).toBe(viaAvatarRoute('http://svc/avatars/2.png'))
  })

  it('shows the initial without an avatar', async () => {
    await open({ ...PROFILE, display_name: null, username: 'zoe' })
    expect(text('.account-initial')).toBe('Z')
  })
})

describe('when get_me fails', () => {
  beforeEach(() =>
    open(() => {
      throw '无法连接服务器'
    }),
  )

  it('shows the error but keeps the tabs', async () => {
    expect(text('.account-load-error')).toBe('无法连接服务器')
    expect($('.account-identity')).toBeNull()
    expect($$('.account-tab')).toHaveLength(6)
    expect($('.account-offline')).not.toBeNull()
    await tab('account')
    expect($('.account-offline')).not.toBeNull()
  })

  it('the reminder tab still switches alerts', async () => {
    await tab('notify')
    const notify = $('.account-notify-switch')
    expect(notify.checked).toBe(true)
    notify.checked = false
    notify.dispatchEvent(new Event('change'))
    expect(prefs.setNotifyEnabled).toHaveBeenCalledWith(false)
    expect(prefs.pushMenuState).toHaveBeenCalledTimes(1)
    $$('.sound-option')[2].click()
    expect(prefs.setSoundChoice).toHaveBeenCalledWith('girl')
    expect(prefs.previewSound).toHaveBeenCalledWith('girl')
    const sound = $('.account-sound-switch')
    sound.checked = false
    sound.dispatchEvent(new Event('change'))
    await flush()
    expect($('.sound-choice')).toBeNull()
  })

  it('the colour tab still changes the style', async () => {
    await tab('theme')
    expect($$('.theme-card').map((c) => c.querySelector('strong').textContent)).toEqual([
      '中国红',
      '暖金',
      '青蓝',
      '暗夜',
      '自定义',
    ])
    $('.theme-card[data-theme-key="ocean"]').click()
    await flush()
    expect(currentTheme.value).toBe('ocean')
    expect(fakeBridge.callsOf('set_theme')[0].args).toEqual({ theme: 'ocean' })
    expect($('.theme-card.active').dataset.themeKey).toBe('ocean')
    const picker = $('#custom-color-input')
    picker.value = '#336699'
    picker.dispatchEvent(new Event('input'))
    await flush()
    expect(currentTheme.value).toBe('custom')
    expect(text('.custom-color-value')).toBe('#336699')
  })

  it('the cache tab still loads and keeps the cache', async () => {
    fakeBridge.answer('cache_info', {
      count: 5,
      latest_id: 77,
      path: '/d/news_demo.db',
      size_mb: 1.25,
      retention_days: 90,
    })
    await tab('cache')
    expect($$('.account-fact dd').map((d) => d.textContent.trim())).toEqual(['5 条', '1.25 MB', '77'])
    expect(text('.sound-option.active')).toBe('90 天')
    expect($('.cache-path').title).toBe('/d/news_demo.db')
  })
})

describe('cache error line', () => {
  it('shows the error of the cache_info answer, and one told while the tab is open', async () => {
    await open()
    fakeBridge.answer('cache_info', {
      count: 0,
      latest_id: 0,
      path: '/d/news_demo.db',
      size_mb: 0,
      retention_days: 30,
      error: 'unable to open database file',
    })
    await tab('cache')
    expect(text('.cache-error')).toBe('本地缓存无法写入：unable to open database file')
    reportCacheError('database or disk is full')
    await flush()
    expect(text('.cache-error')).toBe('本地缓存无法写入：database or disk is full')
  })

  it('shows no line when the cache works', async () => {
    await open()
    reportCacheError('database or disk is full')
    fakeBridge.answer('cache_info', {
      count: 1,
      latest_id: 1,
      path: '/d/news_demo.db',
      size_mb: 0,
      retention_days: 30,
    })
    await tab('cache')
    expect($('.cache-error')).toBeNull()
  })
})

describe('tabs', () => {
  it('the cache tab before any answer shows zeros, 30 days and no path', async () => {
    await open()
    fakeBridge.answer('cache_info', () => new Promise(() => {}))
    await tab('cache')
    expect($$('.account-fact dd').map((d) => d.textContent.trim())).toEqual(['0 条', '0 MB', '0'])
    expect(text('.sound-option.active')).toBe('30 天')
    expect(text('.cache-path')).toBe('—')
  })

  it.each([
    [true, ['当前密码', '新密码', '确认新密码']],
    [false, ['新密码', '确认新密码']],
  ])('the account tab with has_password %s asks for %j', async (hasPassword, fields) => {
    await open({ ...PROFILE, has_password: hasPassword })
    await tab('account')
    expect($$('.account-password-form .account-field > span').map((s) => s.textContent)).toEqual(fields)
  })

  // The dialog hides the rest of the page from screen readers: what is said while it is open (a
  // toast such as "资料已保存") is said in a live region of its own.
  it('says what is announced while it is open in a live region of its own', async () => {
    await open()
    announce('资料已保存')
    await announcerJoined()
    expect($('.account-card .live-announcer[role="status"]').textContent).toBe('资料已保存')
  })

  it('shows the check that failed first', async () => {
    await open()
    await tab('account')
    const input = $('.account-new-password')
    input.value = '123'
    input.dispatchEvent(new Event('input'))
    $('.account-password-form').dispatchEvent(new Event('submit'))
    await flush()
    expect(text('.account-password-form .account-error')).toBe('请输入当前密码')
  })

  // Each error line is said by an alert made anew for every error and describes the fields it is
  // about.
  const fill = (css, value) => {
    const input = $(css)
    input.value = value
    input.dispatchEvent(new Event('input'))
  }
  const submit = async (css) => {
    $(css).dispatchEvent(new Event('submit'))
    await flush()
  }
  it.each([
    [
      'a missing current password',
      'account',
      {},
      '.account-password-form',
      '请输入当前密码',
      ['.account-current-password'],
    ],
    [
      'passwords that differ',
      'account',
      {
        '.account-current-password': 'old-pass',
        '.account-new-password': 'new-pass',
        '.account-confirm-password': 'x',
      },
      '.account-password-form',
      '两次输入的新密码不一致',
      ['.account-confirm-password'],
    ],
    [
      'a bad phone number',
      'bind',
      { '.account-phone-input': '123' },
      '.account-phone-form',
      '请填写正确的 11 位手机号',
      ['.account-phone-input'],
    ],
    [
      'a missing code',
      'bind',
      { '.account-phone-input': '13812345678' },
      '.account-phone-form',
      '请填写短信验证码',
      ['.account-code-input'],
    ],
  ])('%s: the error line is an alert tied to its field', async (_name, key, values, form, lineText, invalid) => {
    await open()
    await tab(key)
    for (const [css, value] of Object.entries(values)) fill(css, value)
    await submit(form)
    const line = $(`${form} .account-error`)
    const alert = $(`${form} [role="alert"]`)
    expect([line.textContent.trim(), alert.textContent.trim()]).toEqual([lineText, lineText])
    const marked = invalid.map((css) => $(css))
    for (const input of $$(`${form} input`)) {
      const tied = marked.includes(input)
      expect([
        input.className,
        input.getAttribute('aria-invalid'),
        input.getAttribute('aria-describedby'),
      ]).toEqual([input.className, tied ? 'true' : null, tied ? line.id : null])
    }
    await submit(form)
    expect($(`${form} [role="alert"]`)).not.toBe(alert)
    expect(alert.isConnected).toBe(false)
  })

  it('a refused unbinding is said as an alert', async () => {
    fakeBridge.answer('unbind_phone', () => {
      throw '密码错误'
    })
    await open({ ...PROFILE, phone: '13812345678', phone_verified: true })
    await tab('bind')
    $('.account-unbind-phone').click()
    await flush()
    await submit('.account-unbind-form')
    expect($('.account-unbind-error').textContent.trim()).toBe('密码错误')
    expect($('.account-unbind-form [role="alert"]').textContent.trim()).toBe('密码错误')
  })

  it('a stored but unverified phone is masked and offered for binding', async () => {
    await open({ ...PROFILE, phone: '13812345678', phone_verified: false })
    await tab('bind')
    expect(text('.account-phone-fact')).toBe('138****5678')
    expect(text('.account-phone-form .account-field > span')).toBe('绑定手机号')
    expect(text('.account-bind-phone')).toBe('绑定手机号')
  })

  it('a bound phone offers change and unbind; the confirmation asks for the password', async () => {
    await open({ ...PROFILE, phone: '13812345678', phone_verified: true })
    await tab('bind')
    expect($('.account-phone-form')).toBeNull()
    $('.account-change-phone').click()
    await flush()
    expect(text('.account-phone-form .account-field > span')).toBe('新手机号')
    expect(text('.account-bind-phone')).toBe('确认更换')
    $('.account-phone-form .ghost-button:not(.account-code-button)').click()
    await flush()
    $('.account-unbind-phone').click()
    await flush()
    expect(text('.unbind-box h3')).toBe('解绑手机号')
    expect(text('.account-unbind-text')).toBe('解绑后将无法再用该手机号登录，确认继续？')
    expect($('.account-unbind-password')).not.toBeNull()
  })

  it('a WeChat ticket without a picture offers the browser page and the mock scan', async () => {
    fakeBridge.answer('wechat_config', { enabled: true, mock: true })
    fakeBridge.answer('create_wechat_bind_ticket', {
      ticket: 't',
      qr_image_url: null,
      qr_page_url: 'http://svc/wechat/mock/t',
    })
    await open()
    await tab('bind')
    $('.account-bind-wechat').click()
    await flush()
    expect(text('.wechat-qr-fallback')).toBe('二维码不可用')
    expect(text('.wechat-hint')).toBe('二维码暂不可用，可在浏览器中打开扫码页')
    expect($$('.wechat-bind button').map((b) => b.textContent.trim())).toEqual([
      '刷新二维码',
      '在浏览器打开',
      '模拟扫码',
      '取消',
    ])
    $$('.wechat-bind button')[1].click()
    expect(fakeBridge.callsOf('plugin:opener|open_url')[0].args).toEqual({ url: 'http://svc/wechat/mock/t' })
  })

  it("a WeChat ticket's picture loads from the server through the QR code's route", async () => {
    fakeBridge.answer('wechat_config', { enabled: true, mock: true })
    fakeBridge.answer('create_wechat_bind_ticket', {
      ticket: 't',
      qr_image_url: '/wechat/qr/t.svg',
      qr_page_url: 'http://svc/wechat/mock/t',
    })
    await open()
    await tab('bind')
    $('.account-bind-wechat').click()
    await flush()
    expect($('.wechat-bind img').getAttribute('src')).toBe(viaQrRoute('http://svc/wechat/qr/t.svg'))
  })

  it('WeChat switched off on the server: the hint, and no way to start', async () => {
    fakeBridge.answer('wechat_config', { enabled: false, mock: false })
    await open()
    await tab('bind')
    expect(text('.account-wechat .account-hint')).toBe('服务端未开启微信登录，暂时无法绑定。')
    expect($('.account-bind-wechat').disabled).toBe(true)
  })
})

describe('tabs by keyboard', () => {
  const key = async (name) => {
    document.activeElement.dispatchEvent(
      new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }),
    )
    await flush()
  }
  const selected = () => $$('.account-tab[aria-selected="true"]').map((b) => b.dataset.tab)

  it('one tab stop: only the selected tab is in the Tab order, and it names the pane', async () => {
    await open()
    expect($('.account-tabs').getAttribute('role')).toBe('tablist')
    expect($('.account-tabs').getAttribute('aria-orientation')).toBe('horizontal')
    await tab('bind')
    expect($$('.account-tab').map((b) => b.getAttribute('tabindex'))).toEqual(['-1', '-1', '0', '-1', '-1', '-1'])
    const pane = $('.account-pane')
    expect(pane.getAttribute('role')).toBe('tabpanel')
    expect(pane.getAttribute('tabindex')).toBe('0')
    expect(pane.getAttribute('aria-labelledby')).toBe('account-tab-bind')
    expect($('#account-tab-bind').textContent.trim()).toBe('绑定')
    expect($$('.account-tab').every((b) => b.getAttribute('aria-controls') === pane.id)).toBe(true)
    // Each tab's pane is an element of its own, named once: this engine does not tell a screen
    // reader of a name that changes.
    await tab('notify')
    expect($('.account-pane')).not.toBe(pane)
    expect([pane.isConnected, $('.account-pane').getAttribute('aria-labelledby')]).toEqual([
      false,
      'account-tab-notify',
    ])
  })

  it.each([
    ['ArrowRight', 'profile', 'account'],
    ['ArrowRight', 'cache', 'profile'],
    ['ArrowLeft', 'account', 'profile'],
    ['ArrowLeft', 'profile', 'cache'],
    ['Home', 'theme', 'profile'],
    ['End', 'account', 'cache'],
  ])('%s on %s selects and focuses %s', async (name, from, to) => {
    fakeBridge.answer('cache_info', { count: 3, latest_id: 9, path: '/d/x.db', size_mb: 0, retention_days: 7 })
    await open()
    await tab(from)
    $(`.account-tab[data-tab="${from}"]`).focus()
    await key(name)
    expect(selected()).toEqual([to])
    expect(document.activeElement).toBe($(`.account-tab[data-tab="${to}"]`))
    expect(document.activeElement.getAttribute('tabindex')).toBe('0')
    expect($('.account-pane').getAttribute('aria-labelledby')).toBe(`account-tab-${to}`)
    // Selecting by key loads what the tab needs, as a click does.
    if (to === 'cache') expect(text('.account-cache-count')).toBe('3 条')
  })

  it('other keys and modified arrows leave the tab alone', async () => {
    await open()
    $('.account-tab[data-tab="profile"]').focus()
    for (const init of [{ key: 'ArrowDown' }, { key: 'a' }, { key: 'ArrowRight', altKey: true }]) {
      document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, ...init }))
      await flush()
    }
    expect(selected()).toEqual(['profile'])
  })
})

describe('focus', () => {
  const settle = async () => {
    for (let i = 0; i < 3; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 20))
      await flush()
    }
  }

  it('moves into the dialog on open and back to the opener on Escape', async () => {
    const opener = focusedOpener()
    await open()
    await settle()
    expect($('.account-card').contains(document.activeElement)).toBe(true)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    app.unmount()
    app = null
    await settle()
    expect(document.activeElement).toBe(opener)
    opener.remove()
  })

  it("goes back to the header's settings button when the opening menu item has gone", async () => {
    const header = document.createElement('header')
    header.className = 'app-header'
    header.innerHTML =
      '<button class="icon-button" title="客户端设置"></button><button class="item">账号中心</button>'
    document.body.appendChild(header)
    header.querySelector('.item').focus()
    header.querySelector('.item').remove()
    await open()
    await settle()
    app.unmount()
    app = null
    await settle()
    expect(document.activeElement).toBe(header.querySelector('.icon-button'))
    header.remove()
  })
})

describe('closing', () => {
  it('Escape closes the dialog and never reaches the layer underneath', async () => {
    const reader = vi.fn()
    window.addEventListener('keydown', reader)
    try {
      await open()
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
      expect(closed).toBe(1)
      expect(reader).not.toHaveBeenCalled()
      app.unmount()
      app = null
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
      expect(closed).toBe(1)
      expect(reader).toHaveBeenCalledTimes(1)
    } finally {
      window.removeEventListener('keydown', reader)
    }
  })

  it('a click on the overlay closes, one on the card does not', async () => {
    await open()
    const press = (el) => el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    press($('.account-card'))
    $('.account-card').click()
    expect(closed).toBe(0)
    press($('.account-overlay'))
    $('.account-overlay').click()
    expect(closed).toBe(1)
    $('.account-head .icon-button').click()
    expect(closed).toBe(2)
  })

  it('a selection dragged from the card onto the overlay does not close', async () => {
    await open()
    $('.account-name-input').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    // The browser sends the click to the closest common ancestor: the overlay.
    $('.account-overlay').click()
    expect(closed).toBe(0)
  })
})

// A disabled button drops the focus it has, and a form that goes away takes it along: the busy
// buttons stay enabled and marked busy, a refusal marks the field it names, and after a bind or
// an unbind focus lands on the account's bindings, not on 关闭 (where a second Enter closes).
describe('focus through busy buttons, refusals and results', () => {
  const BOUND = { ...PROFILE, phone: '13812345678', phone_verified: true }
  const fill = (css, value) => {
    const input = $(css)
    input.value = value
    input.dispatchEvent(new Event('input'))
  }
  const press = async (css) => {
    $(css).focus()
    $(css).click()
    await flush()
  }
  const toPassword = async () => {
    await tab('account')
    fill('.account-current-password', 'old-pass')
    fill('.account-new-password', 'new-pass')
    fill('.account-confirm-password', 'new-pass')
  }
  const toPhone = async () => {
    await tab('bind')
    fill('.account-phone-input', '13912345678')
    fill('.account-code-input', '123456')
  }
  const toUnbind = async () => {
    await tab('bind')
    $('.account-unbind-phone').click()
    await flush()
    fill('.account-unbind-password', 'pass')
  }
  const toCache = () => tab('cache')

  // Each row: the button, the profile, how to reach it, the command held back, the button's css.
  const BUSY = [
    ['保存账号信息', PROFILE, toPassword, 'change_password', '.account-password-form .primary-button'],
    ['绑定手机号', PROFILE, toPhone, 'bind_phone', '.account-bind-phone'],
    ['确认解绑', BOUND, toUnbind, 'unbind_phone', '.account-confirm-unbind'],
    ['获取验证码', PROFILE, toPhone, 'send_sms', '.account-code-button'],
    ['缓存 7 天', PROFILE, toCache, 'set_cache_retention', '.retention-options [data-days="7"]'],
    ['缓存 30 天', PROFILE, toCache, 'set_cache_retention', '.retention-options [data-days="30"]'],
  ]
  it.each(BUSY)('%s keeps focus while busy and after a failure', async (_name, profile, reach, cmd, css) => {
    fakeBridge.answer('cache_info', { count: 1, size_mb: 0, latest_id: 1, retention_days: 0 })
    let refuse
    fakeBridge.answer(cmd, () => new Promise((_resolve, reject) => (refuse = reject)))
    await open(profile)
    await reach()
    await press(css)
    const pressed = $(css)
    expect([document.activeElement, pressed.disabled, pressed.getAttribute('aria-disabled')]).toEqual([
      pressed,
      false,
      'true',
    ])
    await press(css)
    expect(fakeBridge.callsOf(cmd)).toHaveLength(1)
    refuse('服务暂时不可用')
    await flush()
    expect([document.activeElement, $(css)?.getAttribute('aria-disabled')]).toEqual([pressed, null])
  })

  // Each row: a name, the profile, how to reach the form, the command, the service's refusal, the field it
  // names, the form.
  it.each([
    [
      'change_password 原密码错误',
      PROFILE,
      toPassword,
      'change_password',
      '原密码错误',
      '.account-current-password',
      '.account-password-form',
    ],
    [
      'bind_phone 该手机号已被其他账号绑定',
      PROFILE,
      toPhone,
      'bind_phone',
      '该手机号已被其他账号绑定',
      '.account-phone-input',
      '.account-phone-form',
    ],
    [
      'bind_phone 验证码错误或已过期',
      PROFILE,
      toPhone,
      'bind_phone',
      '验证码错误或已过期',
      '.account-code-input',
      '.account-phone-form',
    ],
    [
      'send_sms 该手机号已被其他账号绑定',
      PROFILE,
      toPhone,
      'send_sms',
      '该手机号已被其他账号绑定',
      '.account-phone-input',
      '.account-phone-form',
    ],
    [
      'unbind_phone 密码错误',
      BOUND,
      toUnbind,
      'unbind_phone',
      '密码错误',
      '.account-unbind-password',
      '.account-unbind-form',
    ],
  ])('%s marks and describes the field it names', async (_name, profile, reach, cmd, refusal, field, form) => {
    fakeBridge.answer(cmd, () => {
      throw refusal
    })
    await open(profile)
    await reach()
    const button = cmd === 'send_sms' ? '.account-code-button' : `${form} [type="submit"]`
    await press(button)
    const line = $(`${form} .account-error`)
    expect([line.textContent.trim(), $(`${form} [role="alert"]`).textContent.trim()]).toEqual([refusal, refusal])
    for (const input of $$(`${form} input`)) {
      const tied = input === $(field)
      expect([
        input.className,
        input.getAttribute('aria-invalid'),
        input.getAttribute('aria-describedby'),
      ]).toEqual([input.className, tied ? 'true' : null, tied ? line.id : null])
    }
    expect(document.activeElement).toBe($(button))
  })

  it.each([
    ['a bound phone', PROFILE, toPhone, 'bind_phone', '.account-bind-phone', BOUND],
    ['an unbound phone', BOUND, toUnbind, 'unbind_phone', '.account-confirm-unbind', PROFILE],
  ])('after %s focus is on the bindings', async (_name, profile, reach, cmd, css, after) => {
    fakeBridge.answer(cmd, after)
    await open(profile)
    await reach()
    await press(css)
    expect(document.activeElement).toBe($('.account-bindings'))
    expect(document.activeElement.getAttribute('aria-labelledby')).toBe('account-bindings-title')
  })

  it('after a saved password focus stays on its button, the pane still shown', async () => {
    fakeBridge.answer('change_password', {})
    await open()
    await toPassword()
    await press('.account-password-form .primary-button')
    expect(toasts.value).toContain('密码已更新')
    expect(document.activeElement).toBe($('.account-password-form .primary-button'))
  })

  it('the unbind confirmation takes focus, named and described; 取消 gives it back', async () => {
    await open(BOUND)
    await tab('bind')
    await press('.account-unbind-phone')
    const box = $('.unbind-box')
    expect([box.getAttribute('role'), document.activeElement]).toEqual(['group', $('.account-unbind-password')])
    expect(text(`#${box.getAttribute('aria-labelledby')}`)).toBe('解绑手机号')
    expect(text(`#${box.getAttribute('aria-describedby')}`)).toBe('解绑后将无法再用该手机号登录，确认继续？')
    await press('.unbind-box .ghost-button')
    expect([$('.unbind-box'), document.activeElement]).toEqual([null, $('.account-unbind-phone')])
  })

  it('a sent code is said through the centre', async () => {
    fakeBridge.answer('send_sms', { sent: true, resend_seconds: 60 })
    await open()
    await toPhone()
    await press('.account-code-button')
    await announcerJoined()
    expect(text('.account-card > .live-announcer')).toBe('验证码已发送')
  })
})
