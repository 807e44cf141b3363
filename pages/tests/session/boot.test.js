import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, h, nextTick } from 'vue'

import { fakeBridge } from '../fake_bridge.js'

// The screens themselves are tested on their own; here only which one shows matters.
vi.mock('../../src/login/LoginView.vue', () => ({
  default: defineComponent({ render: () => h('div', { class: 'login-stub' }) }),
}))
vi.mock('../../src/session/HomeView.vue', () => ({
  default: defineComponent({ render: () => h('div', { class: 'home-stub' }) }),
}))

const signedOut = { server_url: 'https://s.example', logged_in: false, username: '' }
const signedIn = { server_url: 'https://s.example', logged_in: true, username: 'demo' }

let app
let root
let store
let session
let theme
let prefs
let update

function answerAfter(ms, settle) {
  return () => new Promise((resolve, reject) => setTimeout(() => settle(resolve, reject), ms))
}

async function mount() {
  const { default: App } = await import('../../src/session/App.vue')
  root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp(App)
  app.mount(root)
}

const calls = (cmd) => fakeBridge.callsOf(cmd).length
const cmds = () => fakeBridge.calls.map((c) => c.cmd)

beforeEach(async () => {
  vi.resetModules()
  fakeBridge.reset()
  localStorage.clear()
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance', 'Date'],
  })
  store = await import('../stores.js')
  session = await import('../../src/session/session.js')
  theme = await import('../../src/theme/theme.js')
  prefs = await import('../../src/alerts/prefs.js')
  update = await import('../../src/update/update.js')
})

afterEach(() => {
  app?.unmount()
  app = null
  root?.remove()
  vi.useRealTimers()
})

describe('boot screen and splash', () => {
  it('shows the boot screen and asks for the session once', async () => {
    fakeBridge.answer(
      'get_session',
      answerAfter(200, (ok) => ok(signedOut)),
    )
    await mount()
    await nextTick()

    const screen = root.querySelector('.boot-screen')
    expect(screen).not.toBeNull()
    expect(screen.querySelector('.spinner')).not.toBeNull()
    expect(screen.querySelector('p').textContent).toBe('正在启动…')
    expect(fakeBridge.callsOf('get_session')).toEqual([{ cmd: 'get_session', args: {} }])
  })

  // The splash closes once the session has answered, never before 1,100 ms after set-up.
  it.each([
    ['a fast answer waits for 1,100 ms', 200, (ok) => ok(signedOut), 1100],
    ['a slow answer closes at once', 3000, (ok) => ok(signedOut), 3000],
    ['a failed answer still closes', 300, (_ok, fail) => fail('网络错误'), 1100],
    ['an answer at the limit', 1100, (ok) => ok(signedOut), 1100],
  ])('%s', async (_name, answerMs, settle, closeMs) => {
    fakeBridge.answer('get_session', answerAfter(answerMs, settle))
    await mount()

    await vi.advanceTimersByTimeAsync(closeMs - 1)
    expect(calls('finish_splash')).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(calls('finish_splash')).toBe(1)
    // The tray's check items follow once the splash is gone.
    await vi.advanceTimersByTimeAsync(0)
    expect(cmds().indexOf('sync_menu_state')).toBeGreaterThan(cmds().indexOf('finish_splash'))

    await vi.advanceTimersByTimeAsync(20000)
    expect(calls('finish_splash')).toBe(1)
  })

  it('a failing get_session keeps its text in feedError and shows the sign-in screen', async () => {
    fakeBridge.answer('get_session', () => {
      throw '网络错误'
    })
    await mount()
    await vi.advanceTimersByTimeAsync(1100)
    expect(store.feedError.value).toBe('网络错误')
    expect(store.session.value).toBeNull()
    expect(root.querySelector('.login-stub')).not.toBeNull()
    expect(calls('finish_splash')).toBe(1)
  })

  it('a stored sign-in enters the workspace before the splash closes', async () => {
    fakeBridge.answer('get_session', signedIn)
    fakeBridge.answer('fetch_channels', [])
    fakeBridge.answer('local_history', [])
    fakeBridge.answer('fetch_history', [])
    fakeBridge.answer('library_ids', { saved: [], later: [] })
    await mount()
    await vi.advanceTimersByTimeAsync(1100)
    expect(root.querySelector('.home-stub')).not.toBeNull()
    expect(cmds().indexOf('enter_workspace')).toBeGreaterThan(-1)
    expect(cmds().indexOf('enter_workspace')).toBeLessThan(cmds().indexOf('finish_splash'))
  })
})

describe('preferences at boot', () => {
  const record = {
    theme: 'custom',
    sound_choice: 'girl',
    channel_order: [3, 1, 'x', 2.5, 2],
    custom_color: '#A1B2C3',
    bubble_enabled: false,
  }

  it('applies a quick answer: colour first, then theme, sound, order and bubble', async () => {
    const { fetchPreferences, applyPreferences } = await import('../../src/session/boot.js')
    fakeBridge.answer(
      'get_preferences',
      answerAfter(300, (ok) => ok(record)),
    )
    const pending = fetchPreferences()
    await vi.advanceTimersByTimeAsync(300)
    applyPreferences(await pending)
    expect(theme.customColor.value).toBe('#a1b2c3')
    expect(theme.currentTheme.value).toBe('custom')
    expect(document.documentElement.dataset.theme).toBe('custom')
    expect(store.channelOrder.value).toEqual([3, 1, 2])
    expect(prefs.bubbleEnabled.value).toBe(false)
  })

  it.each([
    ['slower than 1,500 ms', answerAfter(1600, (ok) => ok(record))],
    ['failing', () => Promise.reject('boom')],
  ])('an answer %s changes nothing', async (_name, answer) => {
    const { fetchPreferences } = await import('../../src/session/boot.js')
    fakeBridge.answer('get_preferences', answer)
    const pending = fetchPreferences()
    await vi.advanceTimersByTimeAsync(1500)
    expect(await pending).toBeNull()
  })

  it('a record without bubble_enabled turns the bubble on; a short colour is replaced', async () => {
    const { applyPreferences } = await import('../../src/session/boot.js')
    prefs.applyBubblePreference(false)
    applyPreferences({ theme: 'red', sound_choice: 'system', custom_color: '#abc' })
    expect(prefs.bubbleEnabled.value).toBe(true)
    expect(theme.customColor.value).toBe('#c8102e')
    expect(store.channelOrder.value).toEqual([])
  })
})

describe('sign-in and sign-out', () => {
  beforeEach(() => {
    fakeBridge.answer('fetch_channels', [])
    fakeBridge.answer('local_history', [])
    fakeBridge.answer('fetch_history', [])
    fakeBridge.answer('library_ids', { saved: [], later: [] })
  })

  it('signIn stores the answer, builds the workspace, then enters it', async () => {
    fakeBridge.answer('login', signedIn)
    await session.signIn('https://s.example', 'demo', 'secret')
    expect(fakeBridge.callsOf('login')[0].args).toEqual({
      server: 'https://s.example',
      username: 'demo',
      password: 'secret',
    })
    expect(store.session.value).toEqual(signedIn)
    expect(cmds()).toContain('fetch_channels')
    expect(cmds().at(-1)).toBe('enter_workspace')
  })

  // After a sign-in, once the workspace is built and entered, focus goes to the list's region
  // (FeedList registers it), not before, and not at a start with a stored sign-in.
  it.each([
    ['a password sign-in', () => session.signIn('https://s.example', 'demo', 'secret'), 1],
    ['a WeChat sign-in', () => session.adoptSession(signedIn), 1],
    ['a stored sign-in at start', () => session.loadSession(), 0],
  ])('%s puts focus on the workspace %i time(s), after entering it', async (_name, act, times) => {
    fakeBridge.answer('login', signedIn)
    fakeBridge.answer('get_session', signedIn)
    const { setRegionFocuser } = await import('../../src/feed/card_focus.js')
    const seen = []
    setRegionFocuser(() => seen.push(cmds().at(-1)))
    await act()
    expect(seen).toEqual(Array(times).fill('enter_workspace'))
  })

  it('leaves focus where the user put it while the workspace loaded', async () => {
    fakeBridge.answer('login', signedIn)
    const { setRegionFocuser } = await import('../../src/feed/card_focus.js')
    const focuser = vi.fn()
    setRegionFocuser(focuser)
    const field = document.createElement('input')
    document.body.appendChild(field)
    field.focus()
    await session.signIn('https://s.example', 'demo', 'secret')
    field.remove()
    expect(focuser).not.toHaveBeenCalled()
  })

  it('a refused signIn rejects with the text and leaves the session alone', async () => {
    store.session.value = signedOut
    fakeBridge.answer('login', () => {
      throw '账号或密码错误'
    })
    await expect(session.signIn('https://s.example', 'demo', 'x')).rejects.toBe('账号或密码错误')
    expect(store.session.value).toEqual(signedOut)
    expect(calls('enter_workspace')).toBe(0)
  })

  it('signOut stops the stream, signs out, resets the store and leaves the workspace', async () => {
    store.session.value = signedIn
    store.feedMessages.value = [{ id: 1, title: 'a' }]
    store.streamState.value = 'online'
    fakeBridge.answer('logout', signedOut)
    await session.signOut()
    expect(cmds().filter((c) => ['stop_stream', 'logout', 'leave_workspace'].includes(c))).toEqual([
      'stop_stream',
      'logout',
      'leave_workspace',
    ])
    expect(store.session.value).toEqual(signedOut)
    expect(store.feedMessages.value).toEqual([])
    expect(store.streamState.value).toBe('offline')
  })

  it('a failed logout stays signed in and does not claim a live stream', async () => {
    store.session.value = signedIn
    store.streamState.value = 'online'
    fakeBridge.answer('logout', () => {
      throw '网络错误'
    })
    await session.signOut()
    expect(store.session.value).toEqual(signedIn)
    expect(store.streamState.value).toBe('offline')
    expect(calls('start_stream')).toBe(1)
    expect(calls('leave_workspace')).toBe(0)
    expect(store.toasts.value.map((t) => t.text)).toEqual(['退出登录失败：网络错误'])
  })

  it('a logout that ended the session but kept its stored sign-in signs out and says so', async () => {
    const kept = '已退出登录，但无法删除保存在 /x/settings.json 中的登录信息（所在的文件系统只读）'
    store.session.value = signedIn
    store.feedMessages.value = [{ id: 1, title: 'a' }]
    fakeBridge.answer('logout', () => {
      throw kept
    })
    fakeBridge.answer('get_session', signedOut)
    await session.signOut()
    expect(store.session.value).toEqual(signedOut)
    expect(store.feedMessages.value).toEqual([])
    expect(calls('start_stream')).toBe(0)
    expect(calls('leave_workspace')).toBe(1)
    expect(store.toasts.value.map((t) => t.text)).toEqual([kept])
  })

  it('keeps the reading time of the user who signed out under their own key', async () => {
    store.session.value = signedIn
    fakeBridge.answer('logout', signedOut)
    store.startReadingTimer?.()
    await vi.advanceTimersByTimeAsync(10000)
    await session.signOut()
    const stats = JSON.parse(localStorage.getItem('news:stats:demo'))
    expect(stats.seconds).toBe(10)
    expect(localStorage.getItem('news:stats:guest')).toBeNull()
  })

  it('an app:logout while the first load is still out never ends in the workspace', async () => {
    fakeBridge.answer(
      'get_session',
      answerAfter(500, (ok) => ok(signedIn)),
    )
    fakeBridge.answer('logout', signedOut)
    await mount()
    await vi.advanceTimersByTimeAsync(0)
    fakeBridge.emit('app:logout')
    await vi.advanceTimersByTimeAsync(2000)
    expect(store.session.value).toEqual(signedOut)
    expect(root.querySelector('.login-stub')).not.toBeNull()
    expect(calls('enter_workspace')).toBe(0)
    expect(cmds().lastIndexOf('leave_workspace')).toBeGreaterThan(-1)
  })

  it('a sign-out during the workspace build does not enter the workspace afterwards', async () => {
    fakeBridge.answer('login', signedIn)
    fakeBridge.answer('logout', signedOut)
    fakeBridge.answer(
      'fetch_channels',
      answerAfter(400, (ok) => ok([])),
    )
    const signingIn = session.signIn('https://s.example', 'demo', 'pw')
    await vi.advanceTimersByTimeAsync(100)
    await session.signOut()
    await vi.advanceTimersByTimeAsync(1000)
    await signingIn
    expect(calls('enter_workspace')).toBe(0)
    expect(store.session.value).toEqual(signedOut)
  })

  it('schedules one automatic update check per page life', async () => {
    fakeBridge.answer('get_session', signedIn)
    fakeBridge.answer('logout', signedOut)
    fakeBridge.answer('login', signedIn)
    await mount()
    await vi.advanceTimersByTimeAsync(1200)
    await session.signOut()
    await session.signIn('https://s.example', 'demo', 'pw')
    await vi.advanceTimersByTimeAsync(10000)
    expect(calls('plugin:updater|check')).toBe(1)
    expect(update.updateState.checkScheduled).toBe(true)
  })
})

describe('menu events', () => {
  beforeEach(async () => {
    fakeBridge.answer('get_session', signedOut)
    await mount()
    await vi.advanceTimersByTimeAsync(1200)
  })

  it('the sound switch flipped twice toasts both texts and sends the menu state each time', async () => {
    const before = calls('sync_menu_state')
    fakeBridge.emit('app:toggle-sound')
    fakeBridge.emit('app:toggle-sound')
    expect(store.toasts.value.map((t) => t.text)).toEqual(['已开启新资讯静音', '已开启新资讯提示音'])
    expect(calls('sync_menu_state') - before).toBe(2)
  })

  it('the notification switch toasts its state', async () => {
    const on = prefs.notifyEnabled.value
    fakeBridge.emit('app:toggle-notify')
    expect(store.toasts.value.at(-1).text).toBe(on ? '已关闭系统弹出提醒' : '已开启系统弹出提醒')
  })

  it('a cache error becomes one toast and stays for the cache tab', async () => {
    const health = await import('../../src/feed/cache_health.js')
    fakeBridge.emit('cache:error', 'database or disk is full')
    expect(store.toasts.value.map((t) => t.text)).toEqual(['本地缓存无法写入：database or disk is full'])
    expect(health.cacheError.value).toBe('database or disk is full')
  })

  it('opens the account centre flag even while signed out', () => {
    fakeBridge.emit('app:open-account')
    expect(store.accountOpen.value).toBe(true)
  })

  it('an open-message opens a listed message, and looks up one that is not listed', async () => {
    store.session.value = signedIn
    store.feedMessages.value = [{ id: 5, title: 'x' }]
    fakeBridge.emit('app:open-message', 5)
    await vi.advanceTimersByTimeAsync(0)
    expect(store.selectedMessageId.value).toBe(5)
    fakeBridge.answer('messages_by_ids', [{ id: 9, title: 'older' }])
    fakeBridge.emit('app:open-message', 9)
    await vi.advanceTimersByTimeAsync(0)
    expect(fakeBridge.callsOf('messages_by_ids').at(-1).args).toEqual({ ids: [9] })
    expect(store.selectedMessageId.value).toBe(9)
  })

  it('a notification click shows the main window and opens its message', async () => {
    store.session.value = signedIn
    store.feedMessages.value = [{ id: 5, title: 'x' }]
    fakeBridge.emit('notification:click', { tag: '5' })
    await vi.advanceTimersByTimeAsync(0)
    expect(calls('show_main_window')).toBe(1)
    expect(store.selectedMessageId.value).toBe(5)
  })

  it('nothing opens while signed out', async () => {
    fakeBridge.emit('app:open-message', 5)
    await vi.advanceTimersByTimeAsync(0)
    expect(store.selectedMessageId.value).toBeNull()
    expect(calls('messages_by_ids')).toBe(0)
  })

  it('an app:logout while signed out still stops, logs out and leaves the workspace', async () => {
    fakeBridge.answer('logout', signedOut)
    fakeBridge.emit('app:logout')
    await vi.advanceTimersByTimeAsync(0)
    for (const cmd of ['stop_stream', 'logout', 'leave_workspace']) expect(calls(cmd)).toBe(1)
    expect(root.querySelector('.login-stub')).not.toBeNull()
  })
})
