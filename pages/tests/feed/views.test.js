// The workspace views against a seeded feed store and the fake bridge: what they show, what
// the user's clicks, keys and drags send, and how the long list stays small in the document.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick } from 'vue'
import { fakeBridge } from '../fake_bridge.js'
import * as store from '../stores.js'
import { soundEnabled, setSoundEnabled } from '../../src/alerts/prefs.js'
import { audioPlayerState as player, stopAudio, playTrack } from '../../src/feed/audio.js'
import { updateState } from '../../src/update/update.js'
import { todayLabel } from '../../src/format.js'
import AppHeader from '../../src/feed/AppHeader.vue'
import Sidebar from '../../src/feed/Sidebar.vue'
import FeedList from '../../src/feed/FeedList.vue'
import FlashTimeline from '../../src/feed/FlashTimeline.vue'
import { focusCard, focusList, focusWorkspace } from '../../src/feed/card_focus.js'
import AudioPlayer from '../../src/feed/AudioPlayer.vue'
import { viaAvatarRoute, viaPictureRoute } from '../picture_route.js'
import { announcements, lastAnnouncementId } from '../../src/ui/announce.js'
import { BEAT_MS } from '../../src/feed/beat.js'

const SERVER = 'http://news.test:8787'
const CHANNELS = [
  { id: 1, name: '宏观经济', sort_order: 1, message_count: 12 },
  { id: 2, name: '股票市场', sort_order: 2, message_count: 7 },
  { id: 3, name: '大宗商品', sort_order: 3, message_count: 4 },
]

const now = Date.now()
const minutesAgo = (n) => new Date(now - n * 60000).toISOString()

function message(id, extra = {}) {
  return {
    id,
    title: `资讯 ${id}`,
    body: `正文 ${id}`,
    link: null,
    channel_id: ((id - 1) % 3) + 1,
    level: 'normal',
    images: [],
    cover: null,
    audio: null,
    is_recalled: false,
    created_at: minutesAgo(100 - id),
    ...extra,
  }
}

const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i)

function seed({ messages = range(1, 5).map((id) => message(id)), signedIn = true } = {}) {
  store.resetFeedStore()
  store.session.value = signedIn
    ? {
        server_url: SERVER,
        logged_in: true,
        username: 'demo',
        display_name: '演示用户',
        avatar_url: null,
        role: 'reader',
      }
    : null
  store.channels.value = CHANNELS.map((c) => ({ ...c }))
  store.channelOrder.value = []
  store.feedMessages.value = messages
  store.searchInput.value = ''
  store.serverQuery.value = ''
  store.hasMore.value = false
  store.loadingMore.value = false
  store.loadingFirstPage.value = false
  store.feedError.value = ''
  store.downloadingAll.value = false
  store.liveEnabled.value = true
  store.toasts.value = []
}

const mounted = []
async function mount(component, props = {}) {
  const host = document.createElement('div')
  document.body.appendChild(host)
  const app = createApp({ render: () => h(component, props) })
  app.mount(host)
  mounted.push({ app, host })
  await nextTick()
  return host
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve()
  await nextTick()
}
const texts = (host, css) => [...host.querySelectorAll(css)].map((e) => e.textContent.trim())
const text = (host, css) => host.querySelector(css)?.textContent.trim() ?? null
const toastTexts = () => store.toasts.value.map((t) => t.text)
function click(element) {
  element.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }))
}
function button(host, label) {
  return [...host.querySelectorAll('button')].find((b) => b.textContent.trim() === label)
}
// A key pressed on whatever has focus; answers whether the page took it (prevented the default).
function press(key, init = {}) {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init })
  document.activeElement.dispatchEvent(event)
  return event.defaultPrevented
}
const focusedId = () => Number(document.activeElement?.dataset.id)
const tabStops = (host, css) =>
  [...host.querySelectorAll(css)].filter((e) => e.tabIndex === 0).map((e) => Number(e.dataset.id))

beforeEach(() => {
  fakeBridge.reset()
  fakeBridge.answer('fetch_history', [])
  fakeBridge.answer('local_history', [])
  localStorage.clear()
  seed()
})

afterEach(() => {
  while (mounted.length) {
    const { app, host } = mounted.pop()
    app.unmount()
    host.remove()
  }
  stopAudio()
  vi.useRealTimers()
})

// ---- header ----

describe('AppHeader', () => {
  it('shows the brand, the search box and the signed-in user', async () => {
    const host = await mount(AppHeader)
    expect(host.querySelector('header.app-header .brand img.brand-lockup').alt).toMatch(/^Velmora /)
    expect(host.querySelector('.global-search input').placeholder).toBe('搜索资讯标题、正文关键字…')
    expect(text(host, '.search-kbd')).toBe('Ctrl K')
    expect(text(host, '.user-name')).toBe('演示用户')
    expect(text(host, '.user-role')).toBe('只读读者')
    expect(text(host, '.avatar.avatar-fallback')).toBe('演')
    expect(host.querySelector('.user-chip').title).toBe('点击更换头像')
    // The initial is not read before the name it comes from.
    expect(host.querySelector('.avatar-fallback').getAttribute('aria-hidden')).toBe('true')
  })

  it.each([
    [{ display_name: 'ann', role: 'publisher' }, 'ann', '发布者', 'A'],
    [{ display_name: '', username: 'bob' }, 'bob', '只读读者', 'B'],
    [{ display_name: null, username: '' }, '未登录', '只读读者', '未'],
  ])('names the user %j', async (fields, name, role, initial) => {
    store.session.value = { ...store.session.value, ...fields }
    const host = await mount(AppHeader)
    expect(text(host, '.user-name')).toBe(name)
    expect(text(host, '.user-role')).toBe(role)
    expect(text(host, '.avatar-fallback')).toBe(initial)
  })

  it('shows the avatar from the server', async () => {
    store.session.value = { ...store.session.value, avatar_url: '/avatars/7.png' }
    const host = await mount(AppHeader)
    const img = host.querySelector('img.avatar')
    expect(img.getAttribute('src')).toBe(viaAvatarRoute(`${SERVER}/avatars/7.png`))
    expect(img.alt).toBe('')
  })

  describe('search', () => {
    async function typed(host, value) {
      const input = host.querySelector('.global-search input')
      input.value = value
      input.dispatchEvent(new Event('input'))
      await nextTick()
      return input
    }
    const searches = () => fakeBridge.callsOf('fetch_history').map((c) => c.args.q)

    it('asks the server 450 ms after two or more characters, once for the last text', async () => {
      vi.useFakeTimers()
      const host = await mount(AppHeader)
      await typed(host, '黄')
      await vi.advanceTimersByTimeAsync(1000)
      expect(searches()).toEqual([])
      expect(store.searchInput.value).toBe('黄')

      await typed(host, '黄金')
      await vi.advanceTimersByTimeAsync(300)
      await typed(host, '黄金价')
      await vi.advanceTimersByTimeAsync(449)
      expect(searches()).toEqual([])
      await vi.advanceTimersByTimeAsync(1)
      expect(searches()).toEqual(['黄金价'])
      expect(fakeBridge.callsOf('fetch_history')[0].args).toEqual({ channel: null, q: '黄金价', limit: 50 })
      expect(text(host, '.search-reset')).toBe('清除')
      expect(host.querySelector('.search-kbd')).toBe(null)
    })

    it('does not search while an input method composes', async () => {
      vi.useFakeTimers()
      const host = await mount(AppHeader)
      const input = host.querySelector('.global-search input')
      input.dispatchEvent(new Event('compositionstart'))
      input.value = 'huang'
      input.dispatchEvent(new Event('input'))
      await vi.advanceTimersByTimeAsync(1000)
      expect(searches()).toEqual([])
      input.value = '黄金'
      input.dispatchEvent(new Event('compositionend'))
      await vi.advanceTimersByTimeAsync(450)
      expect(searches()).toEqual(['黄金'])
    })

    it('searches at once on Enter, at any length, and clears a blank box', async () => {
      vi.useFakeTimers()
      const host = await mount(AppHeader)
      const input = await typed(host, ' 铜 ')
      input.dispatchEvent(new KeyboardEvent('keyup', { key: 'Enter' }))
      await vi.advanceTimersByTimeAsync(0)
      expect(searches()).toEqual(['铜'])
      expect(store.serverQuery.value).toBe('铜')

      store.searchInput.value = '  ' // without an input event of its own
      input.dispatchEvent(new KeyboardEvent('keyup', { key: 'Enter' }))
      await vi.advanceTimersByTimeAsync(0)
      expect(store.serverQuery.value).toBe('')
      expect(searches()).toEqual(['铜', null])
    })

    it('ends a server search when the box is emptied or 清除 is clicked', async () => {
      const host = await mount(AppHeader)
      await store.searchServer('黄金')
      await nextTick()
      click(host.querySelector('.search-reset'))
      await flush()
      expect(store.serverQuery.value).toBe('')
      expect(store.searchInput.value).toBe('')

      await store.searchServer('原油')
      await typed(host, '')
      await flush()
      expect(store.serverQuery.value).toBe('')
      expect(searches()).toEqual(['黄金', null, '原油', null])
    })

    it('Escape empties the box and ends a server search; with nothing to clear it passes by', async () => {
      vi.useFakeTimers()
      const host = await mount(AppHeader)
      const escape = () => {
        const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
        host.querySelector('.global-search input').dispatchEvent(event)
        return event.defaultPrevented
      }
      // Typed, its server search not yet asked: the box empties and no search follows.
      await typed(host, '黄金')
      expect(escape()).toBe(true)
      await vi.advanceTimersByTimeAsync(1000)
      expect([store.searchInput.value, searches()]).toEqual(['', []])

      await typed(host, '原油')
      await vi.advanceTimersByTimeAsync(450)
      expect(store.serverQuery.value).toBe('原油')
      expect(escape()).toBe(true)
      await vi.advanceTimersByTimeAsync(0)
      expect([store.searchInput.value, store.serverQuery.value, searches()]).toEqual(['', '', ['原油', null]])

      expect(escape()).toBe(false)
    })

    it.each([
      ['Ctrl+K', { key: 'k', ctrlKey: true }, true],
      ['Meta+K', { key: 'K', metaKey: true }, true],
      ['K alone', { key: 'k' }, false],
    ])('%s focuses the search box: %s', async (_name, init, focuses) => {
      const host = await mount(AppHeader)
      const event = new KeyboardEvent('keydown', { ...init, cancelable: true })
      window.dispatchEvent(event)
      expect(document.activeElement === host.querySelector('.global-search input')).toBe(focuses)
      expect(event.defaultPrevented).toBe(focuses)
    })
  })

  it('switches unread-only and marks unread messages with a dot', async () => {
    const host = await mount(AppHeader)
    const bell = host.querySelector('button[title="只看未读"]')
    expect(bell.querySelector('.bell-dot')).not.toBe(null)
    expect(bell.getAttribute('aria-pressed')).toBe('false')
    click(bell)
    await nextTick()
    expect(store.unreadOnly.value).toBe(true)
    expect(bell.classList.contains('active')).toBe(true)
    expect(bell.getAttribute('aria-pressed')).toBe('true')
    store.markAllRead()
    await nextTick()
    expect(bell.querySelector('.bell-dot')).toBe(null)
  })

  describe('settings menu', () => {
    async function openMenu() {
      const host = await mount(AppHeader)
      click(host.querySelector('button[title="客户端设置"]'))
      await nextTick()
      return host
    }

    it('lists the account centre, the update check with the version and sign-out', async () => {
      updateState.appVersion = '0.12.2'
      const host = await openMenu()
      expect(text(host, '.user-menu-name')).toBe('演示用户')
      expect(text(host, '.user-menu-sub')).toBe('只读读者')
      expect(texts(host, '.user-menu-item')).toEqual(['账号中心', '检查更新 （v0.12.2）', '退出登录'])
      updateState.checking = true
      await nextTick()
      expect(texts(host, '.user-menu-item')[1]).toBe('正在检查更新… （v0.12.2）')
      expect(host.querySelectorAll('.user-menu-item')[1].disabled).toBe(true)
      updateState.checking = false
      updateState.appVersion = ''
    })

    it('opens the account centre and closes', async () => {
      const host = await openMenu()
      click(button(host, '账号中心'))
      await nextTick()
      expect(store.accountOpen.value).toBe(true)
      expect(host.querySelector('.user-menu')).toBe(null)
    })

    it('starts a manual update check and closes', async () => {
      fakeBridge.answer('plugin:updater|check', null)
      const host = await openMenu()
      click(host.querySelectorAll('.user-menu-item')[1])
      await flush()
      expect(fakeBridge.callsOf('plugin:updater|check')).toHaveLength(1)
      expect(host.querySelector('.user-menu')).toBe(null)
      expect(toastTexts()).toContain('已是最新版本')
    })

    it('signs out through 退出登录', async () => {
      fakeBridge.answer('logout', { server_url: SERVER, logged_in: false, username: '' })
      const host = await openMenu()
      click(button(host, '退出登录'))
      await flush()
      expect(fakeBridge.calls.map((c) => c.cmd)).toEqual(
        expect.arrayContaining(['stop_stream', 'logout', 'leave_workspace']),
      )
      expect(store.session.value.logged_in).toBe(false)
    })

    it('a failed 退出登录 stays in the workspace, signed in, and says why', async () => {
      fakeBridge.answer('logout', () => Promise.reject('No space left on device (os error 28)'))
      const before = store.session.value
      const host = await openMenu()
      click(button(host, '退出登录'))
      // The page asks whether the native side is still signed in before it says anything.
      await flush()
      await flush()
      expect(store.session.value).toBe(before)
      expect(store.session.value.logged_in).toBe(true)
      expect(fakeBridge.callsOf('leave_workspace')).toEqual([])
      expect(toastTexts()).toEqual(['退出登录失败：No space left on device (os error 28)'])
    })

    it('is a menu button: focus moves in, the arrows move, Escape and Tab close back to the button', async () => {
      updateState.checking = true
      const host = await mount(AppHeader)
      const menuButton = host.querySelector('button[title="客户端设置"]')
      const expanded = () => menuButton.getAttribute('aria-expanded')
      const focusedItem = () => document.activeElement.textContent.trim()
      // No aria-haspopup: with it the engine shows the button to screen readers as a combo box.
      expect([menuButton.getAttribute('aria-haspopup'), expanded()]).toEqual([null, 'false'])

      click(menuButton)
      await flush()
      expect(expanded()).toBe('true')
      const menu = host.querySelector('.user-menu')
      expect([menu.getAttribute('role'), menu.id]).toEqual(['menu', menuButton.getAttribute('aria-controls')])
      expect(texts(host, '[role="menuitem"]')).toHaveLength(3)
      // The running update check is disabled, so the arrows pass over it.
      expect(focusedItem()).toBe('账号中心')
      for (const [key, item] of [
        ['ArrowDown', '退出登录'],
        ['ArrowDown', '账号中心'],
        ['ArrowUp', '退出登录'],
        ['Home', '账号中心'],
        ['End', '退出登录'],
      ]) {
        expect(press(key)).toBe(true)
        expect([key, focusedItem()]).toEqual([key, item])
      }
      press('Escape')
      await nextTick()
      expect(host.querySelector('.user-menu')).toBe(null)
      expect(document.activeElement).toBe(menuButton)
      expect(expanded()).toBe('false')

      updateState.checking = false
      press('ArrowUp')
      await flush()
      expect(focusedItem()).toBe('退出登录')
      press('Tab')
      await nextTick()
      expect(host.querySelector('.user-menu')).toBe(null)
      expect(document.activeElement).toBe(menuButton)
      press('ArrowDown')
      await flush()
      expect(focusedItem()).toBe('账号中心')
      // The account centre gives focus back to the menu's button when it closes.
      document.activeElement.click()
      await nextTick()
      expect(store.accountOpen.value).toBe(true)
      expect(document.activeElement).toBe(menuButton)
      store.setAccountOpen(false)
    })

    it('closes on Escape and on its button, not on a click elsewhere', async () => {
      const host = await openMenu()
      click(document.body)
      await nextTick()
      expect(host.querySelector('.user-menu')).not.toBe(null)
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
      await nextTick()
      expect(host.querySelector('.user-menu')).toBe(null)
      click(host.querySelector('button[title="客户端设置"]'))
      await nextTick()
      click(host.querySelector('button[title="客户端设置"]'))
      await nextTick()
      expect(host.querySelector('.user-menu')).toBe(null)
    })
  })

  describe('avatar upload', () => {
    async function pick(host, file) {
      const picker = host.querySelector('input[type=file]')
      Object.defineProperty(picker, 'files', { configurable: true, value: [file] })
      picker.dispatchEvent(new Event('change'))
      await flush()
    }

    it.each([
      ['a text file', new File(['x'], 'a.txt', { type: 'text/plain' }), '请选择图片文件'],
      [
        'a 4 MB + 1 picture',
        new File([new Uint8Array(4194305)], 'a.png', { type: 'image/png' }),
        '头像不能超过 4MB',
      ],
    ])('refuses %s', async (_name, file, toast) => {
      const host = await mount(AppHeader)
      await pick(host, file)
      expect(toastTexts()).toEqual([toast])
      expect(fakeBridge.callsOf('upload_avatar')).toEqual([])
    })

    it('uploads the bytes and takes the new profile into the session', async () => {
      fakeBridge.answer('upload_avatar', {
        username: 'demo',
        display_name: '新名字',
        avatar_url: '/avatars/9.png',
        role: 'publisher',
      })
      const host = await mount(AppHeader)
      await pick(host, new File([new Uint8Array([1, 2, 255])], 'me.png', { type: 'image/png' }))
      // A call with bytes goes in pieces, one a task: the toast says when it was answered.
      await vi.waitFor(() => expect(toastTexts()).toEqual(['头像已更新']))
      const [call] = fakeBridge.callsOf('upload_avatar')
      expect(call.args.bytes).toEqual([1, 2, 255])
      expect(call.args.filename).toBe('me.png')
      expect(call.args.mime).toBe('image/png')
      expect(store.session.value).toMatchObject({
        display_name: '新名字',
        avatar_url: '/avatars/9.png',
        role: 'publisher',
        server_url: SERVER,
      })
      expect(toastTexts()).toEqual(['头像已更新'])
      expect(host.querySelector('img.avatar').getAttribute('src')).toBe(viaAvatarRoute(`${SERVER}/avatars/9.png`))
    })

    it('reports a failed upload and keeps the session', async () => {
      fakeBridge.answer('upload_avatar', () => {
        throw '上传失败'
      })
      const host = await mount(AppHeader)
      await pick(host, new File([new Uint8Array([1])], 'me.png', { type: 'image/png' }))
      await vi.waitFor(() => expect(toastTexts()).toEqual(['头像上传失败：上传失败']))
      expect(store.session.value.avatar_url).toBe(null)
      expect(host.querySelector('.user-chip').title).toBe('点击更换头像')
    })
  })
})

// ---- sidebar ----

describe('Sidebar', () => {
  const navLabels = (host) => texts(host, '.nav-item .nav-label')

  it('lists all, the channels in their order, uncategorised and the library', async () => {
    store.laterIds.value = new Set([3])
    store.savedIds.value = new Set([1, 2])
    const host = await mount(Sidebar)
    expect(text(host, '.nav-group-count')).toBe('3')
    expect(navLabels(host)).toEqual([
      '全部资讯',
      '宏观经济',
      '股票市场',
      '大宗商品',
      '未分类',
      '稍后阅读',
      '我的收藏',
    ])
    expect(texts(host, '.nav-item')).toEqual([
      '全部资讯23',
      '宏观经济12',
      '股票市场7',
      '大宗商品4',
      '未分类',
      '稍后阅读1',
      '我的收藏2',
    ])
    expect(host.querySelector('.nav-item').classList.contains('active')).toBe(true)

    store.channelOrder.value = [3, 1]
    await nextTick()
    expect(navLabels(host).slice(1, 4)).toEqual(['大宗商品', '宏观经济', '股票市场'])
  })

  it('shows a channel’s new messages instead of its count', async () => {
    store.newCounts.value = { 2: 3 }
    const host = await mount(Sidebar)
    const item = host.querySelector('.channel-item[data-channel-id="2"]')
    expect(text(item, '.nav-unread')).toBe('3')
    expect(item.querySelector('.nav-count')).toBe(null)
  })

  it('narrows the list to a channel, uncategorised, and back to all', async () => {
    const host = await mount(Sidebar)
    // The one row whose list is shown is the current one, for assistive technology too.
    const current = () =>
      [...host.querySelectorAll('.nav-item[aria-current="page"]')].map((b) => text(b, '.nav-label'))
    expect(current()).toEqual(['全部资讯'])
    click(host.querySelector('.channel-item[data-channel-id="2"]'))
    await flush()
    expect(store.activeChannel.value).toBe(2)
    expect(fakeBridge.callsOf('fetch_history').at(-1).args).toEqual({ channel: 2, q: null, limit: 50 })
    expect(host.querySelector('.channel-item[data-channel-id="2"]').classList.contains('active')).toBe(true)
    expect(current()).toEqual([text(host, '.channel-item[data-channel-id="2"] .nav-label')])

    click(button(host, '未分类'))
    await flush()
    expect(store.activeChannel.value).toBe(0)
    expect(fakeBridge.callsOf('local_history').at(-1).args).toEqual({ channel: 0, limit: 100 })
    expect(current()).toEqual(['未分类'])

    click(host.querySelector('.nav-item'))
    await flush()
    expect(store.activeChannel.value).toBe(null)
    expect(current()).toEqual(['全部资讯'])
  })

  it('opens a library list and marks only it active', async () => {
    fakeBridge.answer('library_messages', [])
    const host = await mount(Sidebar)
    click(host.querySelectorAll('.nav-item')[5])
    await flush()
    expect(fakeBridge.callsOf('library_messages')[0].args).toEqual({ kind: 'later' })
    const active = texts(host, '.nav-item.active .nav-label')
    expect(active).toEqual(['稍后阅读'])
    expect(texts(host, '.nav-item[aria-current="page"] .nav-label')).toEqual(['稍后阅读'])
  })

  it.each([
    [true, 'offline', '离线模式', false],
    [true, 'connecting', '连接中…', false],
    [true, 'online', '实时已连接', true],
    [false, 'online', '已暂停推送', true],
  ])('push row with live %s and stream %s reads %s', async (live, state, label, dotOnline) => {
    store.liveEnabled.value = live
    store.streamState.value = state
    const host = await mount(Sidebar)
    expect(text(host, '.push-row')).toBe(label)
    expect(host.querySelector('.status-dot').classList.contains('online')).toBe(dotOnline)
    expect(host.querySelector('.push-row .switch').classList.contains('on')).toBe(live)
  })

  it('pauses live push from its switch', async () => {
    const host = await mount(Sidebar)
    click(host.querySelector('.switch[title="实时推送开关"]'))
    await flush()
    expect(store.liveEnabled.value).toBe(false)
    expect(fakeBridge.callsOf('stop_stream')).toHaveLength(1)
    expect(toastTexts()).toEqual(['已暂停桌面实时推送'])
  })

  it('shows the week’s reading insight', async () => {
    store.weeklyStats.value = { ...store.weeklyStats.value, readCount: 17, seconds: 750 }
    const host = await mount(Sidebar)
    expect(text(host, '.insight-head')).toBe('本周阅读洞察')
    expect(texts(host, '.insight-cell')).toEqual(['17已读资讯', '13 分钟沉浸时长'])
  })

  describe('drag to reorder', () => {
    const item = (host, id) => host.querySelector(`.channel-item[data-channel-id="${id}"]`)
    function drag(type, target, data) {
      const event = new Event(type, { bubbles: true, cancelable: true })
      event.dataTransfer = data
      target.dispatchEvent(event)
      return event
    }
    function fakeTransfer() {
      return {
        effectAllowed: '',
        dropEffect: '',
        data: {},
        setData(k, v) {
          this.data[k] = v
        },
      }
    }

    async function reorder(host, from, to) {
      const transfer = fakeTransfer()
      drag('dragstart', item(host, from), transfer)
      await nextTick()
      const over = drag('dragover', item(host, to), transfer)
      await nextTick()
      expect(over.defaultPrevented).toBe(true)
      expect(item(host, to).classList.contains('drop-target')).toBe(true)
      expect(item(host, from).classList.contains('dragging')).toBe(true)
      drag('drop', item(host, to), transfer)
      drag('dragend', item(host, from), transfer)
      await nextTick()
      return transfer
    }

    it.each([
      ['down: A onto C', 1, 3, [2, 3, 1]],
      ['up: C onto A', 3, 1, [3, 1, 2]],
      ['next: A onto B', 1, 2, [2, 1, 3]],
    ])('%s', async (_name, from, to, order) => {
      const host = await mount(Sidebar)
      const toggle = host.querySelector('.reorder-button')
      // One name whatever the mode; the mode is its pressed state.
      expect([toggle.getAttribute('aria-label'), toggle.getAttribute('aria-pressed')]).toEqual([
        '栏目排序',
        'false',
      ])
      click(toggle)
      await nextTick()
      expect(toastTexts()).toEqual(['拖动栏目调整顺序，完成后点图标保存'])
      expect([toggle.title, toggle.getAttribute('aria-label'), toggle.getAttribute('aria-pressed')]).toEqual([
        '完成排序并保存',
        '栏目排序',
        'true',
      ])
      expect(item(host, from).getAttribute('draggable')).toBe('true')
      expect(item(host, from).title).toBe('拖动调整栏目顺序')

      const transfer = await reorder(host, from, to)
      expect(transfer.effectAllowed).toBe('move')
      expect(transfer.data['text/plain']).toBe(String(from))
      expect(store.channelOrder.value).toEqual(order)
      expect(host.querySelector('.dragging, .drop-target')).toBe(null)
      // Saved as it is made: nothing is lost if the program ends in reorder mode.
      expect(fakeBridge.callsOf('set_channel_order').map((c) => c.args)).toEqual([{ order }])

      click(toggle)
      await flush()
      expect(fakeBridge.callsOf('set_channel_order').map((c) => c.args)).toEqual([{ order }, { order }])
      expect(toastTexts()).toContain('栏目顺序已保存')
      expect(item(host, from).getAttribute('draggable')).toBe('false')
      expect(toggle.getAttribute('aria-pressed')).toBe('false')
    })

    it('a failed save says why and claims nothing', async () => {
      store.applyChannelOrder([3, 2, 1])
      fakeBridge.answer('set_channel_order', () => Promise.reject('No space left on device (os error 28)'))
      const host = await mount(Sidebar)
      click(host.querySelector('.reorder-button'))
      await nextTick()
      await reorder(host, 1, 3)
      expect(store.channelOrder.value).toEqual([1, 3, 2])
      await flush()
      click(host.querySelector('.reorder-button'))
      await flush()
      // The move's save and the save on leaving each say so.
      expect(toastTexts()).toEqual([
        '拖动栏目调整顺序，完成后点图标保存',
        '保存失败：No space left on device (os error 28)',
        '保存失败：No space left on device (os error 28)',
      ])
    })

    it('never selects a channel in reorder mode or right after a drag', async () => {
      vi.useFakeTimers()
      const host = await mount(Sidebar)
      click(host.querySelector('.reorder-button'))
      await nextTick()
      click(item(host, 2))
      expect(store.activeChannel.value).toBe(null)

      await reorder(host, 1, 3)
      click(host.querySelector('.reorder-button'))
      await nextTick()
      click(item(host, 1)) // the click that some engines send after the drop
      expect(store.activeChannel.value).toBe(null)
      await vi.advanceTimersByTimeAsync(0)
      click(item(host, 1))
      expect(store.activeChannel.value).toBe(1)
    })

    it('moves the focused channel with Alt+Up / Alt+Down, says where, and saves as a drag does', async () => {
      const host = await mount(Sidebar)
      const keys = (id, key, init = {}) => {
        item(host, id).focus()
        const event = new KeyboardEvent('keydown', { key, altKey: true, bubbles: true, cancelable: true, ...init })
        item(host, id).dispatchEvent(event)
        return event
      }
      // Outside reorder mode the keys are not taken.
      expect(keys(1, 'ArrowDown').defaultPrevented).toBe(false)
      expect(store.channelOrder.value).toEqual([])
      click(host.querySelector('.reorder-button'))
      await nextTick()
      const hint = document.getElementById(item(host, 1).getAttribute('aria-describedby'))
      expect(hint.textContent).toBe('按 Alt+上/下方向键移动栏目')
      // What was said last to screen readers (the workspace's live region says it).
      const said = () => announcements.value.at(-1)?.text

      const moves = [
        [1, 'ArrowDown', {}, [2, 1, 3], '「宏观经济」移到第 2 位，共 3 个栏目'],
        [1, 'ArrowDown', {}, [2, 3, 1], '「宏观经济」移到第 3 位，共 3 个栏目'],
        [1, 'ArrowDown', {}, [2, 3, 1], '「宏观经济」已在最后'],
        [3, 'ArrowUp', {}, [3, 2, 1], '「大宗商品」移到第 1 位，共 3 个栏目'],
        [3, 'ArrowUp', {}, [3, 2, 1], '「大宗商品」已在最前'],
        // Only Alt with the arrows.
        [2, 'ArrowDown', { ctrlKey: true }, [3, 2, 1], '「大宗商品」已在最前'],
        [2, 'ArrowDown', { altKey: false }, [3, 2, 1], '「大宗商品」已在最前'],
      ]
      for (const [id, key, init, order, text] of moves) {
        keys(id, key, init)
        await flush()
        expect([id, key, store.channelOrder.value, said()]).toEqual([id, key, order, text])
        expect(document.activeElement).toBe(item(host, id))
      }
      expect(texts(host, '.channel-item .nav-label')).toEqual(['大宗商品', '股票市场', '宏观经济'])
      // Each move that moved was saved as it was made.
      expect(fakeBridge.callsOf('set_channel_order').map((c) => c.args.order)).toEqual([
        [2, 1, 3],
        [2, 3, 1],
        [3, 2, 1],
      ])

      click(host.querySelector('.reorder-button'))
      await flush()
      expect(fakeBridge.callsOf('set_channel_order').at(-1).args).toEqual({ order: [3, 2, 1] })
      expect(toastTexts()).toContain('栏目顺序已保存')
      expect(said()).toBe('栏目顺序已保存')
      expect(item(host, 1).hasAttribute('aria-describedby')).toBe(false)
    })

    it('does not start a drag outside reorder mode', async () => {
      const host = await mount(Sidebar)
      const start = drag('dragstart', item(host, 1), fakeTransfer())
      expect(start.defaultPrevented).toBe(true)
      const over = drag('dragover', item(host, 2), fakeTransfer())
      expect(over.defaultPrevented).toBe(false)
    })
  })

  describe('now-playing dock', () => {
    const audio = { id: 'a9', url: '/media/a.wav', name: '早间播报.wav', size: 24044, mime: 'audio/wav' }

    it('shows only while a track is loaded, and stops it', async () => {
      const host = await mount(Sidebar)
      expect(host.querySelector('.audio-dock')).toBe(null)
      playTrack(audio, `${SERVER}/media/a.wav`, '央行开展逆回购')
      await nextTick()
      expect(text(host, '.audio-dock-title')).toBe('央行开展逆回购')
      expect(host.querySelector('.audio-dock-title').title).toBe('央行开展逆回购')
      expect(text(host, '.audio-clock')).toBe('0:00 / 0:00')
      click(host.querySelector('button[title="停止播放"]'))
      await nextTick()
      expect(player.currentTrack).toBe(null)
      expect(host.querySelector('.audio-dock')).toBe(null)
    })

    it('mutes and unmutes to 0.8, not to the earlier volume', async () => {
      const host = await mount(Sidebar)
      playTrack(audio, `${SERVER}/media/a.wav`, 'A')
      await nextTick()
      const range = host.querySelector('.audio-dock input[type=range]')
      range.value = '0.35'
      range.dispatchEvent(new Event('input'))
      expect(player.audioVolume).toBeCloseTo(0.35)
      click(host.querySelector('button[title="静音"]'))
      await nextTick()
      expect(player.audioVolume).toBe(0)
      click(host.querySelector('button[title="取消静音"]'))
      await nextTick()
      expect(player.audioVolume).toBe(0.8)
    })
  })
})

// ---- feed list ----

describe('FeedList', () => {
  const cardIds = (host) => [...host.querySelectorAll('.feed-card')].map((c) => Number(c.dataset.id))

  it('shows the cards newest first with their meta, title, excerpt and reading time', async () => {
    const long = '长'.repeat(900)
    seed({
      messages: [
        message(1, { title: '', body: '' }),
        message(2, { level: 'urgent', audio: { id: 'a', url: '/a.wav', name: 'a', size: 1, mime: 'audio/wav' } }),
        message(3, { channel_id: null, body: `**${long}**`, cover: '/media/c.svg', created_at: 'bad time' }),
      ],
    })
    store.readIds.value = new Set([1])
    const host = await mount(FeedList)
    expect(text(host, '.feed-head h1')).toBe('全部资讯')
    expect(text(host, '.feed-count')).toBe('3 篇内容')
    expect(cardIds(host)).toEqual([3, 2, 1])

    const [third, second, first] = host.querySelectorAll('.feed-card')
    expect(texts(third, '.card-meta > *')).toEqual(['未分类', '·', 'bad time', ''])
    // The unread mark is said, not only shown on hover.
    const mark = third.querySelector('.unread-dot')
    expect([mark.title, mark.getAttribute('role'), mark.getAttribute('aria-label')]).toEqual([
      '未读',
      'img',
      '未读',
    ])
    expect(text(third, '.card-excerpt')).toBe('长'.repeat(140))
    expect(text(third, '.read-time')).toBe('📖 约 2 分钟')
    expect(third.querySelector('.card-cover').getAttribute('src')).toBe(viaPictureRoute(`${SERVER}/media/c.svg`))
    expect(third.querySelector('.card-cover').getAttribute('loading')).toBe('lazy')

    expect(texts(second, '.card-meta .tag')).toEqual(['股票市场', '紧急', '音频'])
    expect(second.querySelector('.card-cover')).toBe(null)

    expect(text(first, '.card-title')).toBe('（无标题）')
    expect(first.querySelector('.card-excerpt')).toBe(null)
    expect(first.querySelector('.unread-dot')).toBe(null)
    expect(text(first, '.read-time')).toBe('📖 约 1 分钟')
  })

  it.each([
    ['all', {}, '全部资讯'],
    ['a channel', { activeChannel: 2 }, '股票市场'],
    ['uncategorised', { activeChannel: 0 }, '未分类'],
    ['a local search', { searchInput: '  资讯 ' }, '本地搜索：资讯'],
    ['a server search', { searchInput: '资讯', serverQuery: '资讯' }, '搜索：资讯'],
    ['the read-later list', { libraryView: 'later' }, '稍后阅读'],
    ['the saved list', { libraryView: 'saved' }, '我的收藏'],
  ])('titles %s', async (_name, state, title) => {
    for (const [key, value] of Object.entries(state)) store[key].value = value
    const host = await mount(FeedList)
    expect(text(host, '.feed-head h1')).toBe(title)
    expect(!!button(host, '只看未读')).toBe(!state.libraryView)
  })

  it('says whether 只看未读 is on', async () => {
    const host = await mount(FeedList)
    expect(button(host, '只看未读').getAttribute('aria-pressed')).toBe('false')
    click(button(host, '只看未读'))
    await flush()
    expect(store.unreadOnly.value).toBe(true)
    expect(button(host, '只看未读').getAttribute('aria-pressed')).toBe('true')
  })

  it.each([
    ['the later list', { libraryView: 'later' }, '稍后阅读队列还是空的'],
    ['the saved list', { libraryView: 'saved' }, '还没有收藏的资讯'],
    ['unread only', { unreadOnly: true }, '当前栏目没有未读资讯'],
    ['a local search', { searchInput: '无此词' }, '本地已加载的资讯里没有匹配项，按回车搜索全部'],
    ['a channel', { activeChannel: 2 }, '当前筛选条件下暂无资讯'],
  ])('says why %s is empty', async (_name, state, empty) => {
    seed({ messages: state.unreadOnly || state.searchInput ? [message(1)] : [] })
    store.readIds.value = new Set([1])
    for (const [key, value] of Object.entries(state)) store[key].value = value
    const host = await mount(FeedList)
    expect(texts(host, '.empty-card > *')).toEqual([empty, '新资讯到达时会自动出现在这里'])
  })

  it('shows no empty card while the first page loads', async () => {
    seed({ messages: [] })
    store.loadingFirstPage.value = true
    const host = await mount(FeedList)
    expect(host.querySelector('.empty-card')).toBe(null)
  })

  it('caps a local search at 100 cards with a tip; Enter makes it a server search', async () => {
    seed({ messages: range(1, 130).map((id) => message(id)) })
    store.searchInput.value = '资讯'
    const host = await mount(FeedList)
    expect(text(host, '.feed-count')).toBe('100 篇内容')
    expect(text(host, '.feed-tip')).toBe('本地匹配结果较多，仅展示前 100 条，按回车搜索全部。')
    expect(cardIds(host)[0]).toBe(130)

    fakeBridge.answer(
      'fetch_history',
      range(81, 130)
        .map((id) => message(id))
        .reverse(),
    )
    await store.searchServer('资讯')
    await flush()
    expect(host.querySelector('.feed-tip')).toBe(null)
    expect(text(host, '.feed-head h1')).toBe('搜索：资讯')
    expect(text(host, '.feed-count')).toBe('50 篇内容')
  })

  it('after a sign-in, focus lands on the region of the list, named by its heading', async () => {
    seed()
    const host = await mount(FeedList)
    document.activeElement?.blur()
    focusWorkspace()
    const region = host.querySelector('.feed-shell')
    expect(document.activeElement).toBe(region)
    expect(document.getElementById(region.getAttribute('aria-labelledby')).textContent).toBe('全部资讯')
  })

  it('tells a server search once its results are in, as the head reads', async () => {
    seed({ messages: range(1, 8).map((id) => message(id)) })
    await mount(FeedList)
    const before = lastAnnouncementId()
    const said = () => announcements.value.filter((a) => a.id > before).map((a) => a.text)
    const gold = (id) => message(id, { title: `黄金 ${id}` })
    fakeBridge.answer('fetch_history', [gold(3), gold(2), gold(1)])
    await store.searchServer('黄金')
    await flush()
    fakeBridge.answer('fetch_history', [])
    await store.searchServer('原油')
    await flush()
    // A channel's list loading is not a search: nothing more is said.
    await store.selectChannel(1)
    await flush()
    expect(said()).toEqual(['搜索：黄金 3 篇内容', '搜索：原油 0 篇内容'])
  })

  it('offers 下载全部结果 during a server search with more pages', async () => {
    seed({ messages: [message(1)] })
    store.serverQuery.value = '资讯'
    store.searchInput.value = '资讯'
    store.hasMore.value = true
    const host = await mount(FeedList)
    expect(texts(host, '.feed-head-actions .pill-button')).toEqual(['下载全部结果', '全部标记为已读', '只看未读'])
    store.downloadingAll.value = true
    await nextTick()
    expect(button(host, '加载中…').disabled).toBe(true)
  })

  it('opens a card, and its buttons toggle read-later and saved without opening it', async () => {
    fakeBridge.answer('add_library', null)
    const host = await mount(FeedList)
    const card = host.querySelector('.feed-card[data-id="5"]')
    // Each button says whether it is on; the save button keeps its name.
    const states = () =>
      ['.mini-button', '.mini-icon'].map((css) => {
        const b = card.querySelector(css)
        return [b.getAttribute('aria-label') ?? b.textContent.trim(), b.getAttribute('aria-pressed')]
      })
    expect(states()).toEqual([
      ['稍后读', 'false'],
      ['收藏', 'false'],
    ])
    click(card.querySelector('.mini-button'))
    await flush()
    expect(fakeBridge.callsOf('add_library')[0].args).toEqual({ messageId: 5, kind: 'later' })
    expect(text(card, '.mini-button')).toBe('已加稍后读')
    expect(card.querySelector('.mini-button').classList.contains('active')).toBe(true)
    expect(card.querySelector('.mini-icon').title).toBe('收藏')
    click(card.querySelector('.mini-icon'))
    await flush()
    expect(fakeBridge.callsOf('add_library')[1].args).toEqual({ messageId: 5, kind: 'saved' })
    expect(card.querySelector('.mini-icon').classList.contains('saved')).toBe(true)
    expect(card.querySelector('.mini-icon').title).toBe('取消收藏')
    expect(states()).toEqual([
      ['已加稍后读', 'true'],
      ['收藏', 'true'],
    ])
    expect(store.selectedMessageId.value).toBe(null)

    click(card.querySelector('.card-title'))
    expect(store.selectedMessageId.value).toBe(5)
    await nextTick()
    expect(card.querySelector('.unread-dot')).toBe(null)
  })

  describe('keyboard', () => {
    it('is one Tab stop: the arrows, Home and End move between cards, Enter and Space open one', async () => {
      const host = await mount(FeedList)
      expect(host.querySelector('.feed-list').getAttribute('role')).toBe('feed')
      expect(tabStops(host, '.feed-card')).toEqual([5])
      // The actions of the Tab stop's card only follow it in the Tab order.
      const card5 = host.querySelector('.feed-card[data-id="5"]')
      expect([...card5.querySelectorAll('button')].map((b) => b.tabIndex)).toEqual([0, 0])
      expect(host.querySelector('.feed-card[data-id="4"] .mini-button').tabIndex).toBe(-1)
      expect(card5.getAttribute('aria-labelledby')).toBe('card-title-5')
      expect(document.getElementById('card-title-5').textContent).toBe('资讯 5')
      expect([card5.getAttribute('aria-posinset'), card5.getAttribute('aria-setsize')]).toEqual(['1', '5'])

      card5.focus()
      const moves = [
        ['ArrowDown', 4],
        ['ArrowDown', 3],
        ['ArrowUp', 4],
        ['End', 1],
        ['ArrowDown', 1],
        ['Home', 5],
        ['ArrowUp', 5],
      ]
      for (const [key, id] of moves) {
        press(key)
        await flush()
        expect([key, focusedId()]).toEqual([key, id])
        expect(tabStops(host, '.feed-card')).toEqual([id])
      }
      expect(press('ArrowDown', { ctrlKey: true })).toBe(false)

      expect(press('Enter')).toBe(true)
      expect(store.selectedMessageId.value).toBe(5)
      store.closeReader()
      press('ArrowDown')
      await flush()
      expect(press(' ')).toBe(true)
      expect(store.selectedMessageId.value).toBe(4)
      store.closeReader()
      // Enter on a card's own button is the button's: it does not open the card.
      host.querySelector('.feed-card[data-id="4"] .mini-icon').focus()
      expect(press('Enter')).toBe(false)
      expect(store.selectedMessageId.value).toBe(null)
    })

    it.each([
      ['a card in the middle', 4, 3],
      ['the last card', 1, 2],
    ])('hands focus on when the focused card is recalled: %s', async (_name, recalled, next) => {
      const host = await mount(FeedList)
      host.querySelector(`.feed-card[data-id="${recalled}"]`).focus()
      store.applyNewsEvent({ type: 'recall', id: recalled })
      await flush()
      expect(host.querySelector(`.feed-card[data-id="${recalled}"]`)).toBe(null)
      expect(focusedId()).toBe(next)
      expect(tabStops(host, '.feed-card')).toEqual([next])
    })

    // The workspace's skip link goes to the card that takes Tab, or to the list's region.
    it.each([
      ['the card that takes Tab', range(1, 5).map((id) => message(id)), '.feed-card[data-id="5"]'],
      ['the list itself while it has no card', [], 'main.feed-shell'],
    ])('the skip link puts focus on %s', async (_name, messages, css) => {
      seed({ messages })
      const host = await mount(FeedList)
      focusList()
      await flush()
      expect(document.activeElement).toBe(host.querySelector(css))
    })

    it('opens the urgent banner on Enter and Space', async () => {
      seed({ messages: [message(1, { level: 'urgent' }), message(2, { level: 'urgent' })] })
      const host = await mount(FeedList)
      const banner = host.querySelector('.urgent-banner')
      expect([banner.getAttribute('role'), banner.tabIndex]).toEqual(['button', 0])
      banner.focus()
      expect(press('Enter')).toBe(true)
      expect(store.selectedMessageId.value).toBe(2)
      store.closeReader()
      await nextTick()
      host.querySelector('.urgent-banner').focus()
      expect(press(' ')).toBe(true)
      expect(store.selectedMessageId.value).toBe(1)
    })
  })

  it('shows the newest unread urgent message in the banner until it is read', async () => {
    seed({
      messages: [
        message(1, { level: 'urgent', title: '旧快讯' }),
        message(2),
        // Dated now: a time from before midnight would read 昨天 HH:MM.
        message(3, { level: 'urgent', title: '新快讯', created_at: new Date().toISOString() }),
      ],
    })
    const host = await mount(FeedList)
    expect(text(host, '.urgent-banner .urgent-label')).toBe('突发快讯')
    expect(text(host, '.urgent-title')).toBe('新快讯')
    expect(text(host, '.urgent-time')).toMatch(/^· \d\d:\d\d$/)
    expect(text(host, '.urgent-action')).toBe('立即阅读')
    click(host.querySelector('.urgent-banner'))
    await nextTick()
    expect(store.selectedMessageId.value).toBe(3)
    expect(text(host, '.urgent-title')).toBe('旧快讯')
    store.markRead(1)
    await nextTick()
    expect(host.querySelector('.urgent-banner')).toBe(null)
  })

  it.each([
    ['more pages', { hasMore: true }, ['继续下滑加载更早资讯']],
    ['loading more', { hasMore: true, loadingMore: true }, ['正在加载更早的资讯…']],
    ['the end', {}, []],
    [
      'a library list',
      {
        libraryView: 'later',
        libraryLoading: true,
        libraryNote: '网络不可用，当前显示本地缓存的文库内容',
        hasMore: true,
      },
      ['正在加载文库内容…', '网络不可用，当前显示本地缓存的文库内容'],
    ],
  ])('says below the cards: %s', async (_name, state, lines) => {
    for (const [key, value] of Object.entries(state)) store[key].value = value
    if (state.libraryView) store.libraryMessages.value = [message(1)]
    const host = await mount(FeedList)
    expect(texts(host, '.feed-status')).toEqual(lines)
  })

  it('shows the feed error', async () => {
    store.feedError.value = '网络连接失败'
    const host = await mount(FeedList)
    expect(text(host, '.form-error.feed-error')).toBe('网络连接失败')
  })

  describe('long lists', () => {
    it('keeps the document small and in order whatever the length of the history', async () => {
      seed({ messages: range(1, 5000).map((id) => message(id)) })
      const host = await mount(FeedList)
      const ids = cardIds(host)
      expect(ids.length).toBeGreaterThan(0)
      expect(ids.length).toBeLessThanOrEqual(40)
      expect(ids).toEqual(range(5001 - ids.length, 5000).reverse())
      expect(text(host, '.feed-count')).toBe('5000 篇内容')

      // The padding stands in for every card that is not in the document.
      const list = host.querySelector('.feed-list')
      const pad = parseFloat(list.style.paddingTop) + parseFloat(list.style.paddingBottom)
      expect(pad).toBeGreaterThan((5000 - ids.length) * 100)
    })

    it('moves the window with the scroll position and asks for older pages near the end', async () => {
      seed({ messages: [] })
      // The list as the service gave it: older pages go on from its oldest message.
      fakeBridge.answer(
        'fetch_history',
        range(1, 3000).map((id) => message(id)),
      )
      await store.reloadFeed()
      fakeBridge.answer('fetch_history', [])
      const host = await mount(FeedList)
      const pane = host.querySelector('.feed-pane')
      // There is no layout here to scroll: the pane reports the offset a user would have.
      Object.defineProperty(pane, 'scrollTop', { configurable: true, writable: true, value: 1500 * 162 })
      const list = host.querySelector('.feed-list')
      list.getBoundingClientRect = () => ({ top: -pane.scrollTop, bottom: 0, height: 0 })
      pane.dispatchEvent(new Event('scroll'))
      await flush()
      const ids = cardIds(host)
      expect(ids.length).toBeLessThanOrEqual(40)
      const middle = ids[Math.floor(ids.length / 2)]
      expect(middle).toBeGreaterThan(1400)
      expect(middle).toBeLessThan(1600)
      for (let i = 1; i < ids.length; i++) expect(ids[i]).toBe(ids[i - 1] - 1)
      // No layout here: the distance to the end reads as 0, so the next page is asked for.
      expect(fakeBridge.callsOf('fetch_history').at(-1).args).toEqual({
        channel: null,
        before: 1,
        q: null,
        limit: 50,
      })
    })

    it('a new message reaches the top of the list', async () => {
      seed({ messages: range(1, 2000).map((id) => message(id)) })
      const host = await mount(FeedList)
      store.applyNewsEvent(message(2001, { created_at: new Date().toISOString() }))
      await flush()
      expect(cardIds(host)[0]).toBe(2001)
      expect(text(host, '.feed-count')).toBe('2001 篇内容')
    })
    // A laid-out pane for the windowed list: cards 150 px tall (or as `heightOf` sizes the card
    // in the document) 12 px apart below 80 px of head, the pane 600 px tall at the viewport's top.
    function layOut(host, heightOf = () => undefined) {
      const pane = host.querySelector('.feed-pane')
      const list = host.querySelector('.feed-list')
      let scrollTop = 0
      Object.defineProperty(pane, 'scrollTop', {
        configurable: true,
        get: () => scrollTop,
        set: (value) => {
          scrollTop = Math.max(0, value)
        },
      })
      Object.defineProperty(pane, 'clientHeight', { configurable: true, value: 600 })
      pane.getBoundingClientRect = () => ({ top: 0, bottom: 600, height: 600 })
      list.getBoundingClientRect = () => ({ top: 80 - scrollTop, bottom: 0, height: 0 })
      const boxOf = (card) => {
        let top = 80 - scrollTop + parseFloat(list.style.paddingTop || '0')
        if (card.classList.contains('kept')) {
          const kept = 80 - scrollTop + parseFloat(card.style.top)
          return { top: kept, bottom: kept + 150, height: 150 }
        }
        for (const other of list.children) {
          if (other.classList.contains('kept')) continue
          const height = heightOf(other) ?? 150
          if (other === card) return { top, bottom: top + height, height }
          top += height + 12
        }
        return { top: 0, bottom: 0, height: 0 }
      }
      const original = Element.prototype.getBoundingClientRect
      vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function () {
        return this.classList.contains('feed-card') ? boxOf(this) : original.call(this)
      })
      return {
        pane,
        async scrollTo(y) {
          scrollTop = y
          pane.dispatchEvent(new Event('scroll'))
          await flush()
        },
        // The card at the top of the view and its distance from the view's top.
        topCard() {
          const card = [...list.children].find((c) => boxOf(c).bottom > 0)
          return { id: Number(card.dataset.id), top: boxOf(card).top }
        },
        topOf: (id) => boxOf(list.querySelector(`[data-id="${id}"]`)).top,
      }
    }

    // Many scroll steps, each a render: more than the default time on a busy machine.
    it('scrolls through the whole list in a few dozen card elements, each showing its own message', async () => {
      seed({
        messages: range(1, 600).map((id) => message(id, id % 9 === 4 ? { cover: `/media/c${id}.svg` } : {})),
      })
      const host = await mount(FeedList)
      const pane = layOut(host)
      const elements = new Set()
      for (let y = 0; y <= 600 * 162; y += 1500) {
        await pane.scrollTo(y)
        for (const card of host.querySelectorAll('.feed-card')) {
          elements.add(card)
          const id = Number(card.dataset.id)
          expect(card.querySelector('.card-title').textContent).toBe(`资讯 ${id}`)
          expect(card.querySelector('.card-title').id).toBe(`card-title-${id}`)
          expect(card.getAttribute('aria-labelledby')).toBe(`card-title-${id}`)
          const cover = card.querySelector('.card-cover')
          expect(cover?.getAttribute('src') ?? null).toBe(
            id % 9 === 4 ? viaPictureRoute(`${SERVER}/media/c${id}.svg`) : null,
          )
        }
      }
      expect(cardIds(host).at(-1)).toBe(1)
      expect(elements.size).toBeLessThanOrEqual(40)
    }, 20000)

    describe('a card with focus', () => {
      afterEach(() => vi.restoreAllMocks())

      it('stays in the document where it belongs while the window moves away, until focus leaves', async () => {
        seed({ messages: range(1, 2000).map((id) => message(id)) })
        const host = await mount(FeedList)
        const pane = layOut(host)
        const card = host.querySelector('.feed-card[data-id="2000"]')
        card.focus()
        await pane.scrollTo(150000)
        expect(card.isConnected).toBe(true)
        expect(document.activeElement).toBe(card)
        expect(card.classList.contains('kept')).toBe(true)
        expect(card.style.top).toBe('0px')
        expect(cardIds(host).length).toBeLessThanOrEqual(41)
        // The rest of the window is the cards near the view, in order.
        expect(
          cardIds(host)
            .slice(1)
            .every((id) => id < 1200),
        ).toBe(true)
        expect(card.getAttribute('aria-posinset')).toBe('1')

        const outside = document.createElement('button')
        document.body.appendChild(outside)
        outside.focus()
        await flush()
        expect(card.isConnected).toBe(false)
        outside.remove()
      })

      it('the arrows and the reader bring a card from outside the window back into view', async () => {
        seed({ messages: range(1, 2000).map((id) => message(id)) })
        const host = await mount(FeedList)
        const pane = layOut(host)
        host.querySelector('.feed-card[data-id="2000"]').focus()
        await pane.scrollTo(150000)
        // From the kept card, ArrowDown goes to the next card, which the window has let go.
        expect(host.querySelector('.feed-card[data-id="1999"]')).toBe(null)
        press('ArrowDown')
        await flush()
        expect(focusedId()).toBe(1999)
        expect(pane.pane.scrollTop).toBeLessThan(1000)

        press('End')
        await flush()
        expect(focusedId()).toBe(1)

        // Focus back on a card after the reader: found by its message, wherever the list is.
        expect(await focusCard(1500)).toBe(true)
        expect(focusedId()).toBe(1500)
        expect(await focusCard(99999)).toBe(false)
      })

      it('Tab lands on the card at the top of the view when the chosen one is far away', async () => {
        seed({ messages: range(1, 2000).map((id) => message(id)) })
        const host = await mount(FeedList)
        const pane = layOut(host)
        await pane.scrollTo(1500)
        expect(tabStops(host, '.feed-card')).toEqual([pane.topCard().id])
      })
    })

    describe('the card at the top of the view', () => {
      afterEach(() => vi.restoreAllMocks())
      const fresh = (id) => message(id, { created_at: new Date().toISOString() })

      it.each([
        ['a new message', () => store.applyNewsEvent(fresh(2001))],
        ['three new messages', () => [2001, 2002, 2003].forEach((id) => store.applyNewsEvent(fresh(id)))],
        ['a recall above it', () => store.applyNewsEvent({ type: 'recall', id: 1996 })],
        [
          'an update above it that makes its card taller',
          () =>
            store.applyNewsEvent({
              type: 'update',
              id: 1995,
              title: '更长的标题',
              stored: message(1995, { title: '更长的标题' }),
            }),
        ],
        [
          'an update above it that makes its card shorter',
          () => store.applyNewsEvent({ type: 'update', id: 1997, body: '', stored: message(1997, { body: '' }) }),
        ],
        [
          'an urgent message, which also puts up the banner',
          () => store.applyNewsEvent(fresh(2001, { level: 'urgent' })),
        ],
      ])('stays in place, 1,500 px down, after %s', async (_name, change) => {
        seed({ messages: range(1, 2000).map((id) => message(id)) })
        const host = await mount(FeedList)
        // A longer title takes more lines, a card without an excerpt fewer.
        const pane = layOut(host, (card) => {
          if (card.querySelector('.card-title').textContent === '更长的标题') return 330
          if (!card.querySelector('.card-excerpt')) return 60
        })
        await pane.scrollTo(1500)
        const before = pane.topCard()
        expect(before.id).toBe(1992)
        change()
        await flush()
        expect(pane.topOf(before.id)).toBeCloseTo(before.top, 0)
        expect(pane.topCard()).toEqual(before)
      })

      it('gives way to the next card when it is recalled itself', async () => {
        seed({ messages: range(1, 2000).map((id) => message(id)) })
        const host = await mount(FeedList)
        const pane = layOut(host)
        await pane.scrollTo(1500)
        const next = pane.topOf(1991)
        store.applyNewsEvent({ type: 'recall', id: 1992 })
        await flush()
        expect(pane.topOf(1991)).toBeCloseTo(next, 0)
      })

      it('comes back into the window when many messages arrive above it at once', async () => {
        seed({ messages: range(1, 2000).map((id) => message(id)) })
        const host = await mount(FeedList)
        const pane = layOut(host)
        await pane.scrollTo(1500)
        const before = pane.topCard()
        store.feedMessages.value = [...store.feedMessages.value, ...range(2001, 2060).map(fresh)]
        await flush()
        await flush()
        expect(pane.topCard()).toEqual(before)
      })

      // The cards in view stay in the document: the messages that took their places in the list
      // are never drawn and dropped again on the way (only those the window ends up showing,
      // above the card within its margin, are drawn).
      it.each([
        ['1,500 px down', 1500, () => {}],
        ['the reader open', 0, () => (store.selectedMessageId.value = 1999)],
      ])(
        'draws only the cards it ends up showing when a burst arrives above the card in view, %s',
        async (_name, y, arrange) => {
          seed({ messages: range(1, 2000).map((id) => message(id)) })
          const host = await mount(FeedList)
          const pane = layOut(host)
          await pane.scrollTo(y)
          arrange()
          await flush()
          const before = pane.topCard()
          // Every message a card element is made to show on the way, however briefly.
          const drawn = new Set()
          const setAttribute = Element.prototype.setAttribute
          Element.prototype.setAttribute = function (name, value) {
            if (name === 'data-id') drawn.add(Number(value))
            return setAttribute.call(this, name, value)
          }
          try {
            store.feedMessages.value = [...store.feedMessages.value, ...range(2001, 2060).map(fresh)]
            await flush()
            await flush()
          } finally {
            Element.prototype.setAttribute = setAttribute
          }
          expect(pane.topOf(before.id)).toBeCloseTo(before.top, 0)
          const shown = [...host.querySelectorAll('.feed-card')].map((card) => Number(card.dataset.id))
          expect([...drawn].filter((id) => !shown.includes(id))).toEqual([])
        },
      )

      it('at the very top gives way to the new message at the top', async () => {
        seed({ messages: range(1, 2000).map((id) => message(id)) })
        const host = await mount(FeedList)
        const pane = layOut(host)
        await pane.scrollTo(0)
        store.applyNewsEvent(fresh(2001))
        await flush()
        expect(pane.pane.scrollTop).toBe(0)
        expect(pane.topCard()).toEqual({ id: 2001, top: 80 })
      })

      // Near the top (less than 120 px down) the list comes back to its top when a message
      // arrives, so that it shows there; further down the card at the top of the view stays.
      it.each([1, 60, 119])('%i px down comes back to the top for a new message', async (y) => {
        seed({ messages: range(1, 2000).map((id) => message(id)) })
        const host = await mount(FeedList)
        const pane = layOut(host)
        await pane.scrollTo(y)
        store.applyNewsEvent(fresh(2001))
        await flush()
        expect(pane.pane.scrollTop).toBe(0)
        expect(pane.topCard()).toEqual({ id: 2001, top: 80 })
      })

      it('comes back to the top once a focused card has let focus go to the page', async () => {
        seed({ messages: range(1, 2000).map((id) => message(id)) })
        const host = await mount(FeedList)
        const pane = layOut(host)
        await pane.scrollTo(60)
        host.querySelector('.feed-card[data-id="1999"]').focus()
        document.activeElement.blur()
        store.applyNewsEvent(fresh(2001))
        await flush()
        expect(pane.pane.scrollTop).toBe(0)
      })

      // The reader gives focus back to the card it opened for mouse users too: a card focused
      // without a ring (the engine shows none after a pointer) is no reader's place to keep.
      it.each([0, 60])('comes back to the top from %i px for a card focused without a ring', async (y) => {
        seed({ messages: range(1, 2000).map((id) => message(id)) })
        const host = await mount(FeedList)
        const pane = layOut(host)
        await pane.scrollTo(y)
        host.querySelector('.feed-card[data-id="1999"]').focus()
        const matches = Element.prototype.matches
        Element.prototype.matches = function (selector) {
          return selector === ':focus-visible' ? false : matches.call(this, selector)
        }
        try {
          store.applyNewsEvent(fresh(2001))
          await flush()
        } finally {
          Element.prototype.matches = matches
        }
        expect(pane.pane.scrollTop).toBe(0)
        expect(pane.topCard()).toEqual({ id: 2001, top: 80 })
      })

      it.each([120, 400])('stays in place %i px down after a new message', async (y) => {
        seed({ messages: range(1, 2000).map((id) => message(id)) })
        const host = await mount(FeedList)
        const pane = layOut(host)
        await pane.scrollTo(y)
        const before = pane.topCard()
        store.applyNewsEvent(fresh(2001))
        await flush()
        // (The new card above it may show in part above it.)
        expect(pane.topOf(before.id)).toBeCloseTo(before.top, 0)
      })

      // A card that is read or holds keyboard focus holds still, also at the very top: the new
      // card comes in above it, out of view.
      it.each([
        ['a card holds focus', 0, (host) => host.querySelector('.feed-card[data-id="1999"]').focus()],
        ['a card holds focus', 60, (host) => host.querySelector('.feed-card[data-id="1999"]').focus()],
        ['the reader is open', 0, () => (store.selectedMessageId.value = 1999)],
      ])('holds still while %s, %i px down', async (_name, y, arrange) => {
        seed({ messages: range(1, 2000).map((id) => message(id)) })
        const host = await mount(FeedList)
        const pane = layOut(host)
        await pane.scrollTo(y)
        arrange(host)
        await flush()
        const before = pane.topOf(1999)
        store.applyNewsEvent(fresh(2001))
        await flush()
        expect(pane.topOf(1999)).toBeCloseTo(before, 0)
        expect(pane.pane.scrollTop).toBeGreaterThan(y)
      })
    })
  })

  describe('reminder pill', () => {
    async function hover(clientY) {
      const host = await mount(FeedList)
      const shell = host.querySelector('.feed-shell')
      shell.getBoundingClientRect = () => ({ top: 0, bottom: 600, left: 0, right: 800, width: 800, height: 600 })
      shell.dispatchEvent(new MouseEvent('mousemove', { clientY, bubbles: true }))
      await nextTick()
      return { host, shell }
    }

    // Shown for the pointer near the bottom edge (and, by its style, while it has keyboard focus);
    // always a Tab stop so that the keyboard reaches it too.
    it('shows only with the pointer near the bottom edge', async () => {
      const { host, shell } = await hover(400)
      const near = () => host.querySelector('.reminder-pill').classList.contains('near')
      expect(near()).toBe(false)
      expect(host.querySelector('.reminder-pill').tabIndex).toBe(0)
      shell.dispatchEvent(new MouseEvent('mousemove', { clientY: 504, bubbles: true }))
      await nextTick()
      expect(near()).toBe(true)
      expect(text(host, '.reminder-pill')).toBe('新资讯提醒')
      expect(host.querySelector('.reminder-pill').title).toBe('点击切换新资讯提示音')
      expect(host.querySelector('.reminder-pill').getAttribute('aria-pressed')).toBe('true')
      shell.dispatchEvent(new MouseEvent('mouseleave'))
      await nextTick()
      expect(near()).toBe(false)
    })

    it('switches the sound and tells the tray', async () => {
      setSoundEnabled(true)
      const { host } = await hover(590)
      click(host.querySelector('.reminder-pill'))
      await flush()
      expect(soundEnabled.value).toBe(false)
      expect(localStorage.getItem('news:sound')).toBe('0')
      expect(fakeBridge.callsOf('sync_menu_state').at(-1).args).toMatchObject({ muted: true })
      expect(toastTexts()).toEqual(['已静音新资讯提示音'])
      expect(text(host, '.reminder-pill')).toBe('已静音')
      expect(host.querySelector('.reminder-pill').classList.contains('off')).toBe(true)
      click(host.querySelector('.reminder-pill'))
      await flush()
      expect(soundEnabled.value).toBe(true)
      expect(toastTexts()).toEqual(['已静音新资讯提示音', '已开启新资讯提示音'])
    })
  })
})

// ---- timeline ----

describe('FlashTimeline', () => {
  it('shows the newest 40 messages newest first with their time and summary', async () => {
    seed({
      messages: [
        ...range(1, 48).map((id) => message(id)),
        message(49, { title: '', body: `**${'要'.repeat(120)}**` }),
        message(50, { title: '标'.repeat(110), level: 'urgent' }),
      ],
    })
    const host = await mount(FlashTimeline)
    expect(text(host, '.flash-head h2')).toBe('7×24 实时快讯')
    expect(text(host, '.check-label')).toBe('只看重要')
    const items = host.querySelectorAll('.flash-item')
    expect(items).toHaveLength(40)
    expect(text(items[0], '.flash-card')).toBe('标'.repeat(110))
    expect(items[0].classList.contains('important')).toBe(true)
    expect(text(items[1], '.flash-card')).toBe(`${'要'.repeat(110)}…`)
    expect(text(items[2], '.flash-card')).toBe('资讯 48')
    expect(text(items[39], '.flash-card')).toBe('资讯 11')
    expect(text(items[0], '.flash-time')).toMatch(/^\d\d:\d\d$/)
    expect(host.querySelector('.fresh')).toBe(null)

    click(items[2])
    expect(store.selectedMessageId.value).toBe(48)
  })

  it('names each item by its time and summary', async () => {
    seed({ messages: range(1, 3).map((id) => message(id)) })
    const host = await mount(FlashTimeline)
    const nameOf = (item) =>
      item
        .getAttribute('aria-labelledby')
        .split(' ')
        .map((id) => document.getElementById(id).textContent.trim())
    const [item] = host.querySelectorAll('.flash-item')
    expect(nameOf(item)).toEqual([text(item, '.flash-time'), '资讯 3'])
  })

  it('is one Tab stop: the arrows move between items, Enter and Space open one', async () => {
    seed({ messages: range(1, 4).map((id) => message(id)) })
    const host = await mount(FlashTimeline)
    const timeline = host.querySelector('.flash-timeline')
    expect([timeline.getAttribute('role'), timeline.getAttribute('aria-label')]).toEqual(['feed', '7×24 实时快讯'])
    expect(tabStops(host, '.flash-item')).toEqual([4])
    host.querySelector('.flash-item').focus()
    for (const [key, id] of [
      ['ArrowDown', 3],
      ['End', 1],
      ['ArrowDown', 1],
      ['Home', 4],
      ['ArrowDown', 3],
    ]) {
      press(key)
      await nextTick()
      expect([key, focusedId()]).toEqual([key, id])
    }
    expect(tabStops(host, '.flash-item')).toEqual([3])
    expect(press(' ')).toBe(true)
    expect(store.selectedMessageId.value).toBe(3)
    store.closeReader()
    expect(press('Enter')).toBe(true)
    expect(store.selectedMessageId.value).toBe(3)
    // The chosen item gone, the first one takes Tab again.
    store.feedMessages.value = [message(1), message(2)]
    await nextTick()
    expect(tabStops(host, '.flash-item')).toEqual([2])
  })

  it('keeps what it drew while a burst lays out the list, and catches up in its own frame', async () => {
    seed({ messages: range(1, 40).map((id) => message(id)) })
    const host = await mount(FlashTimeline)
    const fresh = (id) => message(id, { created_at: new Date().toISOString() })
    store.timelineHeld.value = true
    store.applyNewsEvents([fresh(41), fresh(42)])
    await nextTick()
    expect(Number(host.querySelector('.flash-item').dataset.id)).toBe(40)
    store.timelineHeld.value = false
    await nextTick()
    expect([...host.querySelectorAll('.flash-item')].slice(0, 3).map((e) => Number(e.dataset.id))).toEqual([
      42, 41, 40,
    ])
  })

  it("gives a new message the element of the item that dropped off the end, not the focused one's", async () => {
    seed({ messages: range(1, 40).map((id) => message(id)) })
    const host = await mount(FlashTimeline)
    const before = new Set(host.querySelectorAll('.flash-item'))
    const fresh = (id) => message(id, { created_at: new Date().toISOString() })
    for (const id of range(41, 45)) {
      store.applyNewsEvent(fresh(id))
      await nextTick()
    }
    const items = [...host.querySelectorAll('.flash-item')]
    expect(items.every((item) => before.has(item))).toBe(true)
    expect(texts(host, '.flash-card')).toEqual(
      range(6, 45)
        .reverse()
        .map((id) => `资讯 ${id}`),
    )
    expect(items.map((item) => Number(item.dataset.id))).toEqual(range(6, 45).reverse())
    expect(host.querySelectorAll('.flash-item.fresh')).toHaveLength(1)
    expect(text(host, '.flash-item.fresh .flash-card')).toBe('资讯 45')

    // The focused item leaves with its element: focus is not left on another message.
    const last = items.at(-1)
    last.focus()
    store.applyNewsEvent(fresh(46))
    await nextTick()
    expect(last.isConnected).toBe(false)
    expect(host.querySelectorAll('.flash-item')).toHaveLength(40)
  })

  it('keeps only urgent ones while 只看重要 is ticked, and says when there are none', async () => {
    seed({ messages: [message(1), message(2, { level: 'urgent' }), message(3)] })
    const host = await mount(FlashTimeline)
    const box = host.querySelector('.check-label input')
    box.checked = true
    box.dispatchEvent(new Event('change'))
    await nextTick()
    expect(texts(host, '.flash-card')).toEqual(['资讯 2'])
    store.feedMessages.value = [message(1)]
    await nextTick()
    expect(text(host, '.flash-empty')).toBe('暂无快讯')
  })

  it('shows today and how many of the listed messages are from today', async () => {
    seed({
      messages: [
        message(1, { created_at: new Date().toISOString() }),
        message(2, { created_at: '2001-01-01T00:00:00Z' }),
      ],
    })
    const host = await mount(FlashTimeline)
    expect(texts(host, '.flash-date span')).toEqual([`📅 ${todayLabel()}`, '今日已推送 1 条'])
  })

  it('marks a newly arrived message fresh', async () => {
    const host = await mount(FlashTimeline)
    store.applyNewsEvent(message(6, { created_at: new Date().toISOString() }))
    await nextTick()
    const fresh = host.querySelectorAll('.flash-item.fresh')
    expect(fresh).toHaveLength(1)
    expect(text(fresh[0], '.flash-card')).toBe('资讯 6')
  })

  it('marks nothing fresh while the page is hidden, nor when it shows again', async () => {
    const host = await mount(FlashTimeline)
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden')
    try {
      document.dispatchEvent(new Event('visibilitychange'))
      store.applyNewsEvent(message(6, { created_at: new Date().toISOString() }))
      await nextTick()
      expect(host.querySelector('.flash-item.fresh')).toBe(null)
      visibility.mockReturnValue('visible')
      document.dispatchEvent(new Event('visibilitychange'))
      await nextTick()
      expect(host.querySelector('.flash-item.fresh')).toBe(null)
      store.applyNewsEvent(message(7, { created_at: new Date().toISOString() }))
      await nextTick()
      expect(text(host.querySelector('.flash-item.fresh'), '.flash-card')).toBe('资讯 7')
    } finally {
      visibility.mockRestore()
    }
  })

  it('lights the live pill while the stream is online; the dot dims only then', async () => {
    const host = await mount(FlashTimeline)
    const pill = host.querySelector('.live-pill')
    expect(pill.textContent.trim()).toBe('实时')
    expect(pill.classList.contains('live')).toBe(false)
    expect(host.querySelector('.live-dot.dimmed')).toBe(null)
    store.streamState.value = 'online'
    await nextTick()
    expect(pill.classList.contains('live')).toBe(true)
    expect(host.querySelector('.live-dot.dimmed')).not.toBe(null)
  })

  it("takes a live message's marks away together after one beat, the newest's beat", async () => {
    vi.useFakeTimers()
    seed({ messages: [message(1), message(2, { level: 'urgent', created_at: new Date().toISOString() })] })
    store.streamState.value = 'online'
    const timeline = await mount(FlashTimeline)
    const list = await mount(FeedList)
    vi.advanceTimersByTime(BEAT_MS)
    await nextTick()
    const marks = () => ({
      dot: timeline.querySelector('.live-dot.dimmed') !== null,
      lit: [...timeline.querySelectorAll('.flash-item.fresh.lit')].map((e) => Number(e.dataset.id)),
      halo: list.querySelector('.pulse-dot.halo') !== null,
    })
    expect(marks()).toEqual({ dot: false, lit: [], halo: false })
    const fresh = (id, extra) => message(id, { created_at: new Date().toISOString(), ...extra })
    store.applyNewsEvent(fresh(3, { level: 'urgent' }))
    await nextTick()
    expect(marks()).toEqual({ dot: true, lit: [3], halo: true })
    // A message within the beat starts it again; the halo stays with the banner's message.
    vi.advanceTimersByTime(BEAT_MS - 100)
    store.applyNewsEvent(fresh(4))
    await nextTick()
    expect(marks()).toEqual({ dot: true, lit: [4], halo: true })
    vi.advanceTimersByTime(BEAT_MS - 1)
    await nextTick()
    expect(marks()).toEqual({ dot: true, lit: [4], halo: true })
    vi.advanceTimersByTime(1)
    await nextTick()
    expect(marks()).toEqual({ dot: false, lit: [], halo: false })
    expect(vi.getTimerCount()).toBe(0)
    // The item stays marked fresh: only its tint went.
    expect(Number(timeline.querySelector('.flash-item.fresh').dataset.id)).toBe(4)
    // The next normal message marks the dot and its item, not the banner it leaves alone.
    store.applyNewsEvent(fresh(5))
    await nextTick()
    expect(marks()).toEqual({ dot: true, lit: [5], halo: false })
  })
})

describe('a window closed to the tray', () => {
  // While hidden, the store keeps up (the badge counts every message) but the list and the
  // timeline keep what they drew; they catch up as the page shows.
  const hide = (state) => {
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue(state)
    document.dispatchEvent(new Event('visibilitychange'))
    return visibility
  }

  it('draws the messages that arrived while hidden as the page shows', async () => {
    // All of today, however soon after midnight the test runs.
    const today = new Date().toISOString()
    seed({ messages: range(1, 5).map((id) => message(id, { created_at: today })) })
    const list = await mount(FeedList)
    const timeline = await mount(FlashTimeline)
    const drawn = () => ({
      cards: [...list.querySelectorAll('.feed-card')].map((c) => Number(c.dataset.id)),
      count: text(list, '.feed-count'),
      banner: list.querySelector('.urgent-banner') !== null,
      timeline: texts(timeline, '.flash-card'),
      today: texts(timeline, '.flash-date span')[1],
    })
    const before = drawn()
    const visibility = hide('hidden')
    try {
      store.applyNewsEvent(message(6, { created_at: today }))
      store.applyNewsEvent(message(7, { created_at: today, level: 'urgent' }))
      store.applyNewsEvent({ type: 'recall', id: 1 })
      await flush()
      expect(drawn()).toEqual(before)
      expect(store.unreadCount.value).toBe(6)

      visibility.mockReturnValue('visible')
      document.dispatchEvent(new Event('visibilitychange'))
      await flush()
      expect(drawn()).toEqual({
        cards: [7, 6, 5, 4, 3, 2],
        count: '6 篇内容',
        banner: true,
        timeline: ['资讯 7', '资讯 6', '资讯 5', '资讯 4', '资讯 3', '资讯 2'],
        today: '今日已推送 6 条',
      })
    } finally {
      visibility.mockRestore()
      document.dispatchEvent(new Event('visibilitychange'))
    }
  })
})

// ---- the reader's player ----

describe('AudioPlayer', () => {
  const audio = { id: 'a1', url: '/media/a.wav', name: '早间播报.wav', size: 24044, mime: 'audio/wav' }

  it('shows its file and plays it through the shared player', async () => {
    const host = await mount(AudioPlayer, { audio, src: `${SERVER}/media/a.wav`, title: '标题' })
    expect(text(host, '.audio-name')).toBe('早间播报.wav')
    expect(text(host, '.audio-size')).toBe('23 KB')
    expect(text(host, '.audio-clock')).toBe('0:00 / 0:00')
    expect(text(host, '.audio-hint')).toBe('关闭阅读页或切换资讯后会继续播放，可在左侧栏「正在播放」里控制。')
    expect(host.querySelector('.audio-toggle').title).toBe('播放')
    click(host.querySelector('.audio-toggle'))
    await nextTick()
    expect(player.currentTrack).toMatchObject({ id: 'a1', title: '标题', src: `${SERVER}/media/a.wav` })
  })

  it.each([
    ['', '早间播报.wav'],
    [undefined, '早间播报.wav'],
  ])('titles the track %j by the file name', async (title, expected) => {
    const host = await mount(AudioPlayer, { audio, src: 'http://s/a', title })
    click(host.querySelector('.audio-toggle'))
    expect(player.currentTrack.title).toBe(expected)
  })

  it('mirrors the shared player only for its own audio', async () => {
    playTrack({ ...audio, id: 'other' }, 'http://s/b', 'B')
    player.audioPlaying = true
    player.audioPosition = 30
    player.audioDuration = 60
    const host = await mount(AudioPlayer, { audio: { ...audio, name: '' }, src: 'http://s/a', title: 'A' })
    expect(text(host, '.audio-name')).toBe('资讯音频')
    expect(text(host, '.audio-clock')).toBe('0:00 / 0:00')
    expect(host.querySelector('.audio-toggle').title).toBe('播放')
    expect(host.querySelector('.audio-track-fill').style.width).toBe('0%')

    const mine = await mount(AudioPlayer, { audio: { ...audio, id: 'other' }, src: 'http://s/b', title: 'B' })
    expect(text(mine, '.audio-clock')).toBe('0:30 / 1:00')
    expect(mine.querySelector('.audio-toggle').title).toBe('暂停')
    expect(mine.querySelector('.audio-track-fill').style.width).toBe('50%')
  })
})
