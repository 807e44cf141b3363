// The bubble page: profile and badge at load, the badge event, and the pointer rules that tell a
// click from a drag from a right click. Runs the script against the real bubble.html markup.
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import path from 'node:path'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { fakeBridge } from './fake_bridge.js'
import { startBubble } from '../src/bubble/bubble.js'
import { viaAvatarRoute } from './picture_route.js'

const markup = readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'bubble.html'), 'utf8')

const profile = (over = {}) => ({
  name: 'alice',
  initial: 'A',
  avatar_url: null,
  server_url: 'https://news.example',
  ...over,
})

let doc
const el = (id) => doc.getElementById(id)

async function load() {
  doc = new DOMParser().parseFromString(markup, 'text/html')
  await startBubble(doc)
}

function badgeState() {
  const badge = el('badge')
  return badge.hidden ? null : badge.textContent
}

beforeEach(() => {
  fakeBridge.reset()
  fakeBridge.answer('bubble_profile', profile())
  fakeBridge.answer('bubble_badge', 0)
  localStorage.clear()
})

afterEach(() => {
  localStorage.clear()
})

describe('bubble markup', () => {
  it('starts with the placeholder initial, a hidden avatar and a hidden badge', () => {
    doc = new DOMParser().parseFromString(markup, 'text/html')
    const bubble = doc.querySelector('body > .bubble')
    expect(bubble.id).toBe('bubble')
    expect(bubble.title).toBe('点击返回主窗口，拖动可移动位置')
    expect([...bubble.children].map((c) => c.id)).toEqual(['avatar', 'initial', 'badge'])
    expect(el('avatar').hidden).toBe(true)
    expect(el('avatar').getAttribute('alt')).toBe('')
    expect(el('avatar').getAttribute('draggable')).toBe('false')
    expect(el('initial').textContent).toBe('V')
    expect(el('badge').hidden).toBe(true)
    expect(el('badge').className).toBe('badge')
    expect(el('badge').textContent).toBe('0')
  })
})

describe('bubble load', () => {
  it('shows the initial and keeps it until the avatar has loaded', async () => {
    fakeBridge.answer('bubble_profile', profile({ initial: 'SS', avatar_url: '/media/a.png' }))
    await load()
    expect(el('initial').textContent).toBe('SS')
    expect(el('avatar').getAttribute('src')).toBe(viaAvatarRoute('https://news.example/media/a.png'))
    expect(el('avatar').hidden).toBe(true)

    el('avatar').dispatchEvent(new Event('error'))
    expect(el('initial').hidden).toBe(false)
    expect(el('avatar').hidden).toBe(true)

    el('avatar').dispatchEvent(new Event('load'))
    expect(el('avatar').hidden).toBe(false)
    expect(el('initial').hidden).toBe(true)
  })

  it.each([
    ['no trailing slash', 'https://news.example', '/a.png', 'https://news.example/a.png'],
    ['one trailing slash is dropped', 'https://news.example/', '/a.png', 'https://news.example/a.png'],
    ['only one of two slashes is dropped', 'https://news.example//', '/a.png', 'https://news.example//a.png'],
    ['a server path is kept', 'http://10.0.0.2:8080/news/', '/u/1.jpg', 'http://10.0.0.2:8080/news/u/1.jpg'],
  ])('avatar address: %s', async (_name, serverUrl, avatarUrl, expected) => {
    fakeBridge.answer('bubble_profile', profile({ server_url: serverUrl, avatar_url: avatarUrl }))
    await load()
    expect(el('avatar').getAttribute('src')).toBe(viaAvatarRoute(expected))
  })

  it.each([null, ''])('an avatar_url of %j leaves the image alone', async (avatarUrl) => {
    fakeBridge.answer('bubble_profile', profile({ avatar_url: avatarUrl }))
    await load()
    expect(el('avatar').hasAttribute('src')).toBe(false)
    el('avatar').dispatchEvent(new Event('load'))
    expect(el('avatar').hidden).toBe(true)
    expect(el('initial').hidden).toBe(false)
  })

  it('a failed profile skips the count but still follows the badge event', async () => {
    fakeBridge.answer('bubble_profile', () => {
      throw '未登录'
    })
    fakeBridge.answer('bubble_badge', 7)
    await load()
    expect(el('initial').textContent).toBe('V')
    expect(badgeState()).toBeNull()
    expect(fakeBridge.callsOf('bubble_badge')).toHaveLength(0)

    fakeBridge.emit('bubble:badge', 3)
    expect(badgeState()).toBe('3')
  })

  it('a failed count keeps the profile and still follows the badge event', async () => {
    fakeBridge.answer('bubble_badge', () => {
      throw 'boom'
    })
    await load()
    expect(el('initial').textContent).toBe('A')
    expect(badgeState()).toBeNull()
    fakeBridge.emit('bubble:badge', 12)
    expect(badgeState()).toBe('12')
  })
})

describe('bubble badge', () => {
  const counts = [
    [0, null],
    [1, '1'],
    [99, '99'],
    [100, '99+'],
    [4294967295, '99+'],
  ]

  it.each(counts)('count %i at load shows %j', async (count, text) => {
    fakeBridge.answer('bubble_badge', count)
    await load()
    expect(badgeState()).toBe(text)
  })

  it.each(counts)('count %i from the event shows %j over a shown badge', async (count, text) => {
    fakeBridge.answer('bubble_badge', 5)
    await load()
    fakeBridge.emit('bubble:badge', count)
    expect(badgeState()).toBe(text)
  })

  it('a hidden badge comes back with the next positive count', async () => {
    fakeBridge.answer('bubble_badge', 150)
    await load()
    fakeBridge.emit('bubble:badge', 0)
    fakeBridge.emit('bubble:badge', 2)
    expect(badgeState()).toBe('2')
  })
})

describe('bubble pointer', () => {
  const PRESS = { screenX: 300, screenY: 500 }

  function mouse(target, type, init) {
    const event = new MouseEvent(type, { bubbles: true, cancelable: true, ...init })
    target.dispatchEvent(event)
    return event
  }
  const press = (button = 0, at = PRESS) =>
    mouse(el('bubble'), 'mousedown', { button, buttons: button === 0 ? 1 : 2, ...at })
  const move = (dx, dy, buttons = 1) =>
    mouse(el('bubble'), 'mousemove', {
      buttons,
      screenX: PRESS.screenX + dx,
      screenY: PRESS.screenY + dy,
    })
  const release = (button = 0) => mouse(el('bubble'), 'mouseup', { button, ...PRESS })

  const drags = () => fakeBridge.callsOf('plugin:window|start_dragging').length
  const opens = () => fakeBridge.callsOf('show_main_window').length

  beforeEach(load)

  it('a press without movement is a click', () => {
    expect(press().defaultPrevented).toBe(true)
    release()
    expect(opens()).toBe(1)
    expect(drags()).toBe(0)
  })

  it.each([
    [
      '4 px right and down stays a click',
      [
        [4, 4],
        [-4, -4],
      ],
      0,
      1,
    ],
    ['5 px right starts a drag', [[5, 0]], 1, 0],
    ['5 px up starts a drag', [[0, -5]], 1, 0],
    [
      '5 px left after small moves starts a drag',
      [
        [2, 1],
        [-3, 0],
        [-5, 4],
      ],
      1,
      0,
    ],
    [
      'further moves do not start a second drag',
      [
        [6, 0],
        [20, 20],
        [40, 0],
      ],
      1,
      0,
    ],
  ])('%s', (_name, moves, expectedDrags, expectedOpens) => {
    press()
    for (const [dx, dy] of moves) move(dx, dy)
    release()
    expect(drags()).toBe(expectedDrags)
    expect(opens()).toBe(expectedOpens)
  })

  it('moves away from the ball, over the rest of the window, still count', () => {
    press()
    mouse(doc.body, 'mousemove', { buttons: 1, screenX: PRESS.screenX + 9, screenY: PRESS.screenY })
    mouse(doc.body, 'mouseup', { button: 0 })
    expect(drags()).toBe(1)
    expect(opens()).toBe(0)
  })

  it('a move with other buttons held as well does not drag', () => {
    press()
    move(10, 0, 3)
    release()
    expect(drags()).toBe(0)
    expect(opens()).toBe(1)
  })

  it('the right button never drags and never clicks', () => {
    expect(press(2).defaultPrevented).toBe(false)
    move(10, 10, 2)
    move(10, 10, 1)
    release(2)
    release(0)
    expect(drags()).toBe(0)
    expect(opens()).toBe(0)
  })

  it('a right release during a left press does not end the click', () => {
    press()
    release(2)
    expect(opens()).toBe(0)
    release(0)
    expect(opens()).toBe(1)
  })

  it('a release opens at most once per press', () => {
    press()
    release()
    release()
    expect(opens()).toBe(1)
  })

  it('a new press after a drag can be a click again', () => {
    press()
    move(8, 0)
    release()
    press()
    release()
    expect(drags()).toBe(1)
    expect(opens()).toBe(1)
  })

  it('failed drag and show requests are swallowed', async () => {
    const fail = () => {
      throw 'no window'
    }
    fakeBridge.answer('plugin:window|start_dragging', fail)
    fakeBridge.answer('show_main_window', fail)
    press()
    move(6, 0)
    press()
    release()
    await Promise.resolve()
    expect(drags()).toBe(1)
    expect(opens()).toBe(1)
  })

  it('prevents the native drag of the picture and the text', () => {
    const event = new Event('dragstart', { bubbles: true, cancelable: true })
    el('avatar').dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
  })
})

describe('bubble context menu', () => {
  beforeEach(load)

  const openMenu = () => {
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 })
    el('bubble').dispatchEvent(event)
    return event
  }

  it.each([
    ['"0"', '0', true],
    ['"1"', '1', false],
    ['absent', null, false],
    ['" 0"', ' 0', false],
    ['"00"', '00', false],
    ['"false"', 'false', false],
  ])('news:sound %s sends muted %s', (_name, stored, muted) => {
    if (stored !== null) localStorage.setItem('news:sound', stored)
    expect(openMenu().defaultPrevented).toBe(true)
    expect(fakeBridge.callsOf('show_bubble_menu')).toEqual([{ cmd: 'show_bubble_menu', args: { muted } }])
  })

  it('a menu failure is swallowed', async () => {
    fakeBridge.answer('show_bubble_menu', () => {
      throw '悬浮球窗口不存在'
    })
    openMenu()
    await Promise.resolve()
    expect(fakeBridge.callsOf('show_bubble_menu')).toHaveLength(1)
  })

  it('a right click neither drags nor shows the main window', () => {
    openMenu()
    expect(fakeBridge.callsOf('plugin:window|start_dragging')).toHaveLength(0)
    expect(fakeBridge.callsOf('show_main_window')).toHaveLength(0)
  })
})
