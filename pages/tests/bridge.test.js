import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'

// The bridge keeps its listeners in module state: every test gets a fresh copy of the module.
let bridge
let posted

// A stand-in for WebKit's script-message handler. postMessage clones its argument as WebKit
// does (a reactive proxy would fail here just as it fails in the web view).
function installWebkit(reply) {
  posted = []
  window.webkit = {
    messageHandlers: {
      velmora: {
        postMessage(message) {
          const copy = structuredClone(message)
          posted.push(copy)
          return reply(copy)
        },
      },
    },
  }
}

beforeEach(async () => {
  vi.resetModules()
  delete window.webkit
  delete window.__velmoraEvent
  bridge = await import('../src/bridge.js')
})

afterEach(() => {
  delete window.webkit
  vi.restoreAllMocks()
})

describe('invoke', () => {
  it('posts {cmd, args} and resolves with the answer', async () => {
    installWebkit(async ({ cmd }) => ({ answered: cmd }))
    await expect(bridge.invoke('get_session')).resolves.toEqual({ answered: 'get_session' })
    await expect(bridge.invoke('set_server', { server: 'https://a.example' })).resolves.toEqual({
      answered: 'set_server',
    })
    expect(posted).toEqual([
      { cmd: 'get_session', args: {} },
      { cmd: 'set_server', args: { server: 'https://a.example' } },
    ])
  })

  it.each([
    [
      'a reactive object',
      reactive({ bubble: true, notify: false, muted: true }),
      { bubble: true, notify: false, muted: true },
    ],
    ['undefined members', { channel: 3, before: undefined }, { channel: 3 }],
    ['null args', null, {}],
    ['nested values', { ids: [1, 2], opt: { q: '' } }, { ids: [1, 2], opt: { q: '' } }],
  ])('sends %s as plain JSON', async (_name, args, expected) => {
    installWebkit(async () => null)
    await bridge.invoke('cmd', args)
    expect(posted[0].args).toEqual(expected)
  })

  // The texts posted for one call that carries bytes: [mark, name, piece] each.
  const pieces = () =>
    posted.map((text) => {
      expect(typeof text).toBe('string')
      const eol = text.indexOf('\n')
      return [text[0], text.slice(1, eol), text.slice(eol + 1)]
    })

  it('sends a call that carries bytes as the JSON text of {cmd, args}', async () => {
    installWebkit(async () => '/p/a.png')
    await expect(
      bridge.invoke('save_share_image', {
        bytes: new Uint8Array([0, 127, 255]),
        filename: 'a.png',
        nested: { list: new Uint8Array([1]) },
      }),
    ).resolves.toBe('/p/a.png')
    const [[mark, , text]] = pieces()
    expect(posted).toHaveLength(1)
    expect(mark).toBe('\u0002')
    expect(JSON.parse(text)).toEqual({
      cmd: 'save_share_image',
      args: { bytes: [0, 127, 255], filename: 'a.png', nested: { list: [1] } },
    })
  })

  it('posts a long one in pieces under one name, the last one answering the call', async () => {
    let answered = 0
    installWebkit(async (text) => (text[0] === '\u0002' ? { answered: ++answered } : null))
    // Long enough for several pieces of 256K characters.
    const bytes = new Uint8Array(200000).map((_, i) => (i * 31) & 0xff)
    await expect(bridge.invoke('upload_avatar', { bytes, filename: 'a.png', mime: 'image/png' })).resolves.toEqual(
      { answered: 1 },
    )
    await bridge.invoke('upload_avatar', { bytes: new Uint8Array([1]), filename: 'b.png', mime: '' })
    const all = pieces()
    const first = all.filter(([, name]) => name === all[0][1])
    expect(first.length).toBeGreaterThan(1)
    expect(first.map(([mark]) => mark)).toEqual([...first.slice(1).map(() => '\u0001'), '\u0002'])
    const message = JSON.parse(first.map(([, , text]) => text).join(''))
    // Compared as one text: an element-by-element deep equality of the array is slow.
    expect(message.args.bytes.join()).toBe(bytes.join())
    expect(message.args.filename).toBe('a.png')
    // The next call has a name of its own.
    expect(all.at(-1)[1]).not.toBe(all[0][1])
  })

  it('rejects with the text when a piece is refused', async () => {
    installWebkit(() => Promise.reject(new Error('invalid bridge message: the call is too long')))
    await expect(bridge.invoke('upload_avatar', { bytes: new Uint8Array(600000) })).rejects.toBe(
      'invalid bridge message: the call is too long',
    )
  })

  it.each([
    [
      'an Error (WebKit)',
      new Error('Command finish_splash not allowed on window splash'),
      'Command finish_splash not allowed on window splash',
    ],
    ['a string', '未登录', '未登录'],
    ['an empty text', '', ''],
  ])('rejects with the text when the shell rejects with %s', async (_name, reason, text) => {
    installWebkit(() => Promise.reject(reason))
    await expect(bridge.invoke('finish_splash')).rejects.toBe(text)
  })

  it('rejects with a text when postMessage throws synchronously', async () => {
    installWebkit(() => {
      throw new TypeError('bad message')
    })
    await expect(bridge.invoke('x')).rejects.toBe('bad message')
  })

  it('rejects with a text when the args cannot be sent', async () => {
    installWebkit(async () => null)
    const loop = {}
    loop.self = loop
    const reason = await bridge.invoke('x', loop).catch((err) => err)
    expect(typeof reason).toBe('string')
    expect(posted).toEqual([])
  })

  it('rejects outside the shell and reports not native', async () => {
    expect(bridge.isNative()).toBe(false)
    await expect(bridge.invoke('get_session')).rejects.toBe('Velmora native bridge is not available')
    installWebkit(async () => null)
    expect(bridge.isNative()).toBe(true)
  })
})

describe('events', () => {
  it('delivers events in order to the listeners of that name only', async () => {
    const seen = []
    await bridge.listen('news:event', (e) => seen.push(['a', e]))
    await bridge.listen('news:event', (e) => seen.push(['b', e]))
    await bridge.listen('news:stream', (e) => seen.push(['s', e]))

    window.__velmoraEvent('news:event', { id: 1 })
    window.__velmoraEvent('app:logout', null)
    window.__velmoraEvent('news:event', { id: 2 })

    expect(seen).toEqual([
      ['a', { event: 'news:event', payload: { id: 1 } }],
      ['b', { event: 'news:event', payload: { id: 1 } }],
      ['a', { event: 'news:event', payload: { id: 2 } }],
      ['b', { event: 'news:event', payload: { id: 2 } }],
    ])
  })

  it('unlisten removes only its own registration and may be called twice', async () => {
    const seen = []
    const handler = (e) => seen.push(e.payload)
    const first = await bridge.listen('bubble:badge', handler)
    await bridge.listen('bubble:badge', handler)

    first()
    first()
    window.__velmoraEvent('bubble:badge', 3)
    expect(seen).toEqual([3])
  })

  it('an unlisten during delivery does not skip the other listeners', async () => {
    const seen = []
    let unlistenB
    await bridge.listen('app:toggle-sound', () => {
      seen.push('a')
      unlistenB()
    })
    unlistenB = await bridge.listen('app:toggle-sound', () => seen.push('b'))

    window.__velmoraEvent('app:toggle-sound', null)
    window.__velmoraEvent('app:toggle-sound', null)
    expect(seen).toEqual(['a', 'b', 'a'])
  })

  it('a throwing listener does not stop the others', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const seen = []
    await bridge.listen('app:open-message', () => {
      throw new Error('boom')
    })
    await bridge.listen('app:open-message', (e) => seen.push(e.payload))

    window.__velmoraEvent('app:open-message', 42)
    expect(seen).toEqual([42])
    expect(error).toHaveBeenCalledOnce()
  })

  it('tells the shell the first time an event is listened to and when the last one goes', async () => {
    installWebkit(async () => null)
    const a = await bridge.listen('news:event', () => {})
    const b = await bridge.listen('news:event', () => {})
    await bridge.listen('news:stream', () => {})
    a()
    b()
    b()
    await bridge.listen('news:event', () => {})
    expect(posted).toEqual([
      { cmd: 'plugin:event|listen', args: { event: 'news:event' } },
      { cmd: 'plugin:event|listen', args: { event: 'news:stream' } },
      { cmd: 'plugin:event|unlisten', args: { event: 'news:event' } },
      { cmd: 'plugin:event|listen', args: { event: 'news:event' } },
    ])
  })

  it('the shell hears of a listener before any command called after it', async () => {
    installWebkit(async () => null)
    const listening = bridge.listen('news:event', () => {})
    await bridge.invoke('start_stream')
    await listening
    expect(posted.map((m) => m.cmd)).toEqual(['plugin:event|listen', 'start_stream'])
  })

  it('listens even where the shell refuses the registration', async () => {
    installWebkit(async () => {
      throw new Error('Command plugin:event|listen not allowed on window splash')
    })
    const seen = []
    await bridge.listen('app:logout', (e) => seen.push(e.payload))
    window.__velmoraEvent('app:logout', null)
    expect(seen).toEqual([null])
  })

  it('an event nobody listens to is dropped', () => {
    expect(() => window.__velmoraEvent('news:event', { id: 1 })).not.toThrow()
  })
})

describe('shell facilities', () => {
  it.each([
    ['startDragging', (b) => b.startDragging(), 'plugin:window|start_dragging', {}],
    ['openUrl', (b) => b.openUrl('https://a.example/x'), 'plugin:opener|open_url', { url: 'https://a.example/x' }],
    [
      'notify with a tag',
      (b) => b.notify({ title: 'T', body: 'B', tag: 42 }),
      'plugin:notification|notify',
      { title: 'T', body: 'B', tag: '42' },
    ],
    [
      'notify in place of an earlier one',
      (b) => b.notify({ title: 'T', body: 'B', tag: 43, replaces: 42 }),
      'plugin:notification|notify',
      { title: 'T', body: 'B', tag: '43', replaces: '42' },
    ],
    [
      'notify without a tag',
      (b) => b.notify({ title: 'T', body: 'B' }),
      'plugin:notification|notify',
      { title: 'T', body: 'B' },
    ],
    ['appVersion', (b) => b.appVersion(), 'plugin:app|version', {}],
    ['notificationPermission', (b) => b.notificationPermission(), 'plugin:notification|permission', {}],
    [
      'requestNotificationPermission',
      (b) => b.requestNotificationPermission(),
      'plugin:notification|request_permission',
      {},
    ],
  ])('%s', async (_name, call, cmd, args) => {
    installWebkit(async () => null)
    await call(bridge)
    expect(posted).toEqual([{ cmd, args }])
  })

  it('passes the version through', async () => {
    installWebkit(async () => '0.12.2')
    await expect(bridge.appVersion()).resolves.toBe('0.12.2')
  })

  it('hands notification clicks to the handler as their tag', async () => {
    const tags = []
    await bridge.onNotificationClick((tag) => tags.push(tag))
    window.__velmoraEvent('notification:click', { tag: '42' })
    window.__velmoraEvent('notification:click', { tag: null })
    window.__velmoraEvent('notification:click', {})
    expect(tags).toEqual(['42', null, null])
  })
})
