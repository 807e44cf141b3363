import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { deferred, loadFresh, msg, pump, settle } from '../feed/pump.js'
import '../fake_bridge.js'

const NOW = new Date(2025, 0, 8, 10, 0, 0)

// The page's own audio output, which it must never open: the web view starts it on the page's
// main thread, and the page stands still for a second or more.
const opened = []
class WatchedAudioContext {
  constructor() {
    opened.push('context')
  }
}
class WatchedAudio {
  constructor(src) {
    opened.push(`media ${src}`)
  }
  play() {
    return Promise.resolve()
  }
}

let fake
let store
let prefs
let sounds
let chain

const sentToasts = () => fake.callsOf('show_bubble_toast').map((c) => c.args)
const notifications = () => fake.callsOf('plugin:notification|notify').map((c) => c.args)
// The sounds the program was asked to play, in order.
const played = () => fake.callsOf('plugin:sound|play').map((c) => c.args.sound)

beforeEach(async () => {
  vi.useFakeTimers({ now: NOW })
  localStorage.clear()
  opened.length = 0
  vi.stubGlobal('AudioContext', WatchedAudioContext)
  vi.stubGlobal('webkitAudioContext', WatchedAudioContext)
  vi.stubGlobal('Audio', WatchedAudio)
  ;({ fake, store, prefs, sounds, chain } = await loadFresh())
  store.channels.value = [{ id: 3, name: '要闻' }]
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('alert chain', () => {
  it.each([
    ['main window in front: sound only', { active: true, toast: true, notify: true }, 0, 0],
    ['window hidden, bubble shows the toast', { active: false, toast: true, notify: true }, 1, 0],
    ['no bubble, notifications on', { active: false, toast: false, notify: true }, 1, 1],
    ['no bubble, notifications off', { active: false, toast: false, notify: false }, 1, 0],
    ['window query fails, toast fails', { active: 'fail', toast: 'fail', notify: true }, 1, 1],
  ])('%s', async (_name, { active, toast, notify }, toasts, shown) => {
    const answer = (value) => (value === 'fail' ? () => Promise.reject('x') : value)
    fake.answer('main_window_active', answer(active))
    fake.answer('show_bubble_toast', answer(toast))
    prefs.setNotifyEnabled(notify)
    await chain.alertNewMessage(msg(7, { channel_id: 3 }))
    expect(played()).toHaveLength(1)
    expect(sentToasts()).toHaveLength(toasts)
    expect(notifications()).toHaveLength(shown)
  })

  it('names an urgent message of a known channel in the title', async () => {
    fake.answer('main_window_active', false)
    fake.answer('show_bubble_toast', false)
    await chain.alertNewMessage(
      msg(7, { channel_id: 3, level: 'urgent', title: '降息', body: '**央行**宣布' + 'x'.repeat(100) }),
    )
    expect(sentToasts()).toEqual([{ id: 7, title: '降息', channel: '要闻', urgent: true }])
    expect(notifications()).toEqual([
      { title: '【紧急】要闻 · 降息', body: '央行宣布' + 'x'.repeat(76), tag: '7' },
    ])
  })

  it.each([
    ['no channel and no title', { channel_id: null, title: '' }, '', '新资讯', '新资讯'],
    ['an unknown channel', { channel_id: 9, title: 'T' }, '未分类', 'T', '未分类 · T'],
  ])('%s', async (_name, fields, channel, toastTitle, title) => {
    fake.answer('main_window_active', false)
    fake.answer('show_bubble_toast', false)
    await chain.alertNewMessage(msg(8, fields))
    expect(sentToasts()[0]).toEqual({ id: 8, title: toastTitle, channel, urgent: false })
    expect(notifications()[0].title).toBe(title)
  })

  it('a message whose body is only a picture says "click to see"', async () => {
    fake.answer('main_window_active', false)
    fake.answer('show_bubble_toast', false)
    await chain.alertNewMessage(msg(9, { body: '![chart](https://x/c.png)' }))
    expect(notifications()[0].body).toBe('点击查看详情')
  })

  it('a recalled message is neither sounded nor shown, and its id still counts as alerted', async () => {
    fake.answer('main_window_active', false)
    fake.answer('show_bubble_toast', true)
    store.session.value = { username: 'ann', logged_in: true }
    await store.initWorkspace()
    pump(fake, msg(11, { is_recalled: true }), msg(11))
    await settle()
    expect(played()).toHaveLength(0)
    expect(sentToasts()).toEqual([])
  })

  it('a live message runs the chain through the store', async () => {
    fake.answer('main_window_active', false)
    fake.answer('show_bubble_toast', false)
    fake.answer('fetch_channels', [{ id: 3, name: '要闻' }])
    store.session.value = { username: 'ann', logged_in: true }
    await store.initWorkspace()
    pump(fake, msg(12, { channel_id: 3, title: '快讯' }))
    await settle()
    expect(notifications()).toEqual([{ title: '要闻 · 快讯', body: 'body 12', tag: '12' }])
  })
})

describe('bursts', () => {
  const toastsShown = () => sentToasts().map(({ id, count }) => [id, count ?? 1])

  // Delivers batches of fresh messages `everyMs` apart, as frames of the page would bring them,
  // then lets the burst go quiet.
  async function batches(sizes, everyMs, firstId = 1) {
    let id = firstId
    for (const size of sizes) {
      const batch = Array.from({ length: size }, () => msg(id++))
      chain.alertNewMessages(batch)
      await settle()
      vi.advanceTimersByTime(everyMs)
      await settle()
    }
    await burstEnds()
    return id - 1
  }

  async function burstEnds() {
    for (let i = 0; i < 5; i += 1) {
      vi.advanceTimersByTime(chain.BURST_GAP_MS)
      await settle()
      await settle()
    }
  }

  beforeEach(() => {
    fake.answer('main_window_active', false)
    fake.answer('show_bubble_toast', true)
  })

  it('a burst in one frame: one sound, one window question, one toast with the count and the newest, the badge once', async () => {
    store.session.value = { username: 'ann', logged_in: true }
    fake.answer('fetch_channels', [{ id: 3, name: '要闻' }])
    await store.initWorkspace()
    await settle()
    const badgesBefore = fake.callsOf('set_bubble_badge').length
    const ids = Array.from({ length: 300 }, (_, i) => i + 1)
    pump(fake, ...ids.map((id) => msg(id, { channel_id: 3 })), msg(1))
    await burstEnds()
    expect(played()).toHaveLength(1)
    expect(fake.callsOf('main_window_active')).toHaveLength(1)
    expect(sentToasts()).toEqual([{ id: 300, title: 'title 300', channel: '要闻', urgent: false, count: 300 }])
    expect(fake.callsOf('set_bubble_badge').slice(badgesBefore)).toEqual([
      { cmd: 'set_bubble_badge', args: { count: 300 } },
    ])
  })

  it.each([
    // batches, ms apart, toasts shown as [newest id, count]
    [
      'spread over ten frames',
      [5, 5, 5, 5, 5, 5, 5, 5, 5, 5],
      16,
      [
        [5, 5],
        [50, 50],
      ],
    ],
    [
      'over 0.5 s in hidden-page steps',
      [40, 40, 40, 40, 40],
      100,
      [
        [40, 40],
        [200, 200],
      ],
    ],
    // Brought up to date once a second while it lasts, and once at its end.
    [
      'going on for 2.5 s',
      Array(26).fill(1),
      100,
      [
        [1, 1],
        [13, 13],
        [25, 25],
        [26, 26],
      ],
    ],
    ['one message', [1], 16, [[1, 1]]],
  ])('a burst %s: one sound, the toast changed as it grows', async (_name, sizes, everyMs, shown) => {
    await batches(sizes, everyMs)
    expect(played()).toHaveLength(1)
    expect(toastsShown()).toEqual(shown)
  })

  it('messages further apart than a burst alert one by one, as a single message does', async () => {
    await batches([1], chain.BURST_GAP_MS + 100, 1)
    await batches([1], 0, 2)
    expect(sentToasts()).toEqual([
      { id: 1, title: 'title 1', channel: '未分类', urgent: false },
      { id: 2, title: 'title 2', channel: '未分类', urgent: false },
    ])
  })

  it('without a bubble, one notification says how many came and shows the newest; it is changed in place', async () => {
    fake.answer('show_bubble_toast', false)
    chain.alertNewMessages([msg(1), msg(2, { channel_id: 3, title: '降息', level: 'urgent' })])
    await settle()
    vi.advanceTimersByTime(100)
    chain.alertNewMessages([msg(3, { channel_id: 3, title: '加息' })])
    await burstEnds()
    expect(notifications()).toEqual([
      { title: '【紧急】2 条新资讯', body: '要闻 · 降息', tag: '2' },
      { title: '【紧急】3 条新资讯', body: '要闻 · 加息', tag: '3', replaces: '2' },
    ])
    expect(played()).toEqual(['urgent'])
  })

  it('a burst that goes on once the main window is closed counts only what came after', async () => {
    fake.answer('main_window_active', true)
    chain.alertNewMessages([msg(1, { level: 'urgent' }), msg(2)])
    await settle()
    fake.answer('main_window_active', false)
    vi.advanceTimersByTime(100)
    chain.alertNewMessages([msg(3), msg(4), msg(5)])
    await burstEnds()
    expect(sentToasts()).toEqual([{ id: 5, title: 'title 5', channel: '未分类', urgent: false, count: 3 }])
  })

  it('with the main window in front, a burst only sounds once', async () => {
    fake.answer('main_window_active', true)
    await batches([3, 3, 3], 50)
    expect(played()).toHaveLength(1)
    expect(sentToasts()).toEqual([])
    expect(notifications()).toEqual([])
  })
})

describe('the 800 ms sound rule', () => {
  beforeEach(() => {
    fake.answer('main_window_active', false)
    fake.answer('show_bubble_toast', true)
  })

  it('two messages 500 ms apart give one sound and two toasts', async () => {
    await chain.alertNewMessage(msg(1))
    vi.advanceTimersByTime(500)
    await chain.alertNewMessage(msg(2))
    expect(played()).toHaveLength(1)
    expect(sentToasts()).toHaveLength(2)
  })

  it('a suppressed sound does not move the last time', async () => {
    await chain.alertNewMessage(msg(1))
    vi.advanceTimersByTime(500)
    await chain.alertNewMessage(msg(2))
    vi.advanceTimersByTime(500)
    await chain.alertNewMessage(msg(3))
    expect(played()).toHaveLength(2)
  })

  it('no sound with sound off; preview plays anyway, at any pace', async () => {
    prefs.setSoundEnabled(false)
    await chain.alertNewMessage(msg(1))
    expect(played()).toHaveLength(0)
    sounds.previewSound()
    sounds.previewSound('girl')
    sounds.previewSound('girl')
    await settle()
    expect(played()).toEqual(['chime', 'girl', 'girl'])
  })
})

describe('sounds', () => {
  beforeEach(() => {
    fake.answer('main_window_active', false)
    fake.answer('show_bubble_toast', true)
  })

  it.each([
    // choice, urgent, the sound the program plays
    ['system', false, 'chime'],
    ['system', true, 'urgent'],
    ['boy', false, 'boy'],
    ['boy', true, 'boy'],
    ['girl', true, 'girl'],
  ])('the choice %s (urgent: %s) plays "%s" through the program', async (choice, urgent, sound) => {
    prefs.applySoundChoice(choice)
    await chain.alertNewMessage(msg(1, { level: urgent ? 'urgent' : 'normal' }))
    expect(played()).toEqual([sound])
  })

  it('any choice but the male voice plays the female voice', () => {
    expect(['robot', undefined, 'girl'].map((c) => sounds.soundName(c, true))).toEqual(['girl', 'girl', 'girl'])
  })

  it('the page opens no audio output of its own, for any sound', async () => {
    for (const choice of ['system', 'boy', 'girl']) {
      sounds.previewSound(choice)
      sounds.playSound(choice, true)
    }
    await chain.alertNewMessage(msg(1))
    await settle()
    expect(played()).toHaveLength(7)
    expect(opened).toEqual([])
  })

  it.each([
    ['never answers', () => deferred().promise],
    ['is refused', () => Promise.reject(new Error('no audio device'))],
  ])('a sound the program %s holds up neither the toast nor the next sound', async (_name, answer) => {
    fake.answer('plugin:sound|play', answer)
    await chain.alertNewMessage(msg(1))
    expect(sentToasts()).toHaveLength(1)
    vi.advanceTimersByTime(sounds.SOUND_GAP_MS + chain.BURST_GAP_MS)
    await chain.alertNewMessage(msg(2))
    await settle()
    expect(played()).toEqual(['chime', 'chime'])
    expect(sentToasts()).toHaveLength(2)
  })
})

describe('alerted ids', () => {
  it('remembers each id once and forgets the oldest beyond 500', () => {
    expect(chain.rememberNotified(1)).toBe(true)
    expect(chain.rememberNotified(1)).toBe(false)
    for (let id = 2; id <= 500; id += 1) chain.rememberNotified(id)
    expect(chain.rememberNotified(1)).toBe(false)
    expect(chain.rememberNotified(501)).toBe(true)
    expect(chain.rememberNotified(2)).toBe(false)
    expect(chain.rememberNotified(1)).toBe(true) // evicted, may be alerted again
  })
})

describe('preferences', () => {
  it.each([
    [null, true],
    ['0', false],
    ['1', true],
    ['off', true],
  ])('stored switch %j reads as %s', async (stored, on) => {
    if (stored !== null) {
      localStorage.setItem('news:notify', stored)
      localStorage.setItem('news:sound', stored)
    }
    ;({ prefs } = await loadFresh())
    expect(prefs.notifyEnabled.value).toBe(on)
    expect(prefs.soundEnabled.value).toBe(on)
  })

  it('switches are stored as "1" and "0"', () => {
    prefs.setNotifyEnabled(false)
    prefs.setSoundEnabled(false)
    expect(localStorage.getItem('news:notify')).toBe('0')
    expect(localStorage.getItem('news:sound')).toBe('0')
    prefs.setSoundEnabled(true)
    expect(localStorage.getItem('news:sound')).toBe('1')
  })

  it('the tray follows the switches: muted is the opposite of sound', async () => {
    prefs.setSoundEnabled(false)
    prefs.applyBubblePreference(false)
    fake.answer('sync_menu_state', () => Promise.reject('no tray'))
    await prefs.pushMenuState()
    expect(fake.callsOf('sync_menu_state')[0].args).toEqual({
      bubble: false,
      notify: true,
      muted: true,
    })
  })

  it.each([
    ['boy', 'boy'],
    ['girl', 'girl'],
    ['system', 'system'],
    ['robot', 'system'],
    [undefined, 'system'],
  ])('sound choice %j is taken as %s', (value, expected) => {
    prefs.applySoundChoice('boy')
    prefs.applySoundChoice(value)
    expect(prefs.soundChoice.value).toBe(expected)
  })

  it('choosing a sound shows it at once and stores the value received', async () => {
    const saving = prefs.setSoundChoice('robot')
    expect(prefs.soundChoice.value).toBe('system')
    expect(fake.callsOf('set_sound_choice')[0].args).toEqual({ choice: 'robot' })
    await saving
    expect(store.toasts.value).toEqual([])
  })

  it('a choice that cannot be saved stays chosen and says it was not saved', async () => {
    prefs.applySoundChoice('boy')
    fake.answer('set_sound_choice', () => Promise.reject('No space left on device (os error 28)'))
    await prefs.setSoundChoice('girl')
    expect(prefs.soundChoice.value).toBe('girl')
    expect(store.toasts.value.map((t) => t.text)).toEqual(['保存失败：No space left on device (os error 28)'])
  })

  it('an earlier choice that failed is not said once a later one was saved', async () => {
    const first = deferred()
    fake.answer('set_sound_choice', ({ choice }) => (choice === 'girl' ? first.promise : null))
    const failing = prefs.setSoundChoice('girl')
    await prefs.setSoundChoice('boy')
    first.reject('写入失败')
    await failing
    expect(prefs.soundChoice.value).toBe('boy')
    expect(store.toasts.value).toEqual([])
  })

  it('lists the choices in display order', () => {
    expect(prefs.soundChoices).toEqual([
      { value: 'system', label: '系统默认' },
      { value: 'boy', label: '男声' },
      { value: 'girl', label: '女声' },
    ])
  })
})

describe('bubble switch', () => {
  it.each([
    [true, '已显示桌面悬浮球'],
    [false, '已隐藏桌面悬浮球'],
  ])('switching to %s stores it, mirrors it in the tray and says so', async (on, text) => {
    prefs.applyBubblePreference(!on)
    await prefs.toggleBubble(on)
    expect(prefs.bubbleEnabled.value).toBe(on)
    expect(fake.callsOf('set_bubble_enabled')[0].args).toEqual({ enabled: on })
    expect(fake.callsOf('sync_menu_state')[0].args.bubble).toBe(on)
    expect(store.toasts.value.map((t) => t.text)).toEqual([text])
  })

  it('a refused switch flips back and shows the error', async () => {
    const refused = deferred()
    fake.answer('set_bubble_enabled', () => refused.promise)
    const toggling = prefs.toggleBubble(false)
    expect(prefs.bubbleEnabled.value).toBe(false)
    refused.reject('写入失败')
    await toggling
    expect(prefs.bubbleEnabled.value).toBe(true)
    expect(fake.callsOf('sync_menu_state')).toEqual([])
    expect(store.toasts.value.map((t) => t.text)).toEqual(['切换悬浮球失败：写入失败'])
  })
})

describe('system notifications', () => {
  it('nothing is shown with notifications off; a failing service is ignored', async () => {
    prefs.setNotifyEnabled(false)
    await chain.sendSystemNotification({ title: 't', body: 'b', messageId: 1 })
    expect(notifications()).toEqual([])
    prefs.setNotifyEnabled(true)
    fake.answer('plugin:notification|notify', () => Promise.reject('no service'))
    await chain.sendSystemNotification({ title: 't', body: 'b', messageId: 1 })
    expect(notifications()).toEqual([{ title: 't', body: 'b', tag: '1' }])
  })

  it.each([
    [{ tag: '42' }, [42]],
    [{ tag: '0' }, []],
    [{ tag: '-3' }, []],
    [{ tag: 'abc' }, []],
    [{ tag: null }, []],
    [{}, []],
    [null, []],
  ])('a click carrying %j hands over %j', async (payload, expected) => {
    const seen = []
    await prefs.onNotificationClick((id) => seen.push(id))
    fake.emit('notification:click', payload)
    expect(seen).toEqual(expected)
  })

  it.each([
    ['no web permission yet, the shell grants', undefined, 'granted', false],
    ['web value still default, the shell refuses', 'default', 'denied', true],
    ['web value denied', 'denied', 'granted', true],
    ['web value granted', 'granted', 'denied', false],
  ])('permission: %s', async (_name, own, shell, requested) => {
    vi.stubGlobal('Notification', own === undefined ? undefined : { permission: own })
    fake.answer('plugin:notification|permission', shell)
    await prefs.ensureNotificationPermission()
    expect(fake.callsOf('plugin:notification|permission')).toHaveLength(
      own === undefined || own === 'default' ? 1 : 0,
    )
    expect(fake.callsOf('plugin:notification|request_permission')).toHaveLength(requested ? 1 : 0)
  })

  it('a failing permission query is ignored', async () => {
    vi.stubGlobal('Notification', undefined)
    fake.answer('plugin:notification|permission', () => Promise.reject('no service'))
    await expect(prefs.ensureNotificationPermission()).resolves.toBeUndefined()
  })
})
