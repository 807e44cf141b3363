// The toast page: the stored payload at load, the toast event, the tag and title rules, the
// entrance and the click that opens the message. Runs the script against the real toast.html.
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import path from 'node:path'
import { beforeEach, describe, expect, it } from 'vitest'
import { fakeBridge } from './fake_bridge.js'
import { startToast } from '../src/toast/toast.js'

const markup = readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'toast.html'), 'utf8')

const toast = (over = {}) => ({
  id: 42,
  title: '央行下调利率',
  channel: '财经',
  urgent: false,
  ...over,
})

let doc
const el = (id) => doc.getElementById(id)
const card = () => el('toast')
const shown = () => ({
  tag: el('tag').textContent,
  title: el('title').textContent,
  urgent: card().classList.contains('urgent'),
})
const opened = () => fakeBridge.callsOf('open_bubble_toast').map((call) => call.args)

async function load() {
  doc = new DOMParser().parseFromString(markup, 'text/html')
  await startToast(doc)
}

beforeEach(() => {
  fakeBridge.reset()
})

describe('toast markup', () => {
  it('holds the card with the placeholder texts and the arrow', () => {
    doc = new DOMParser().parseFromString(markup, 'text/html')
    expect(doc.querySelector('body > .toast')).toBe(card())
    expect(el('tag').matches('.toast > .content > span.tag')).toBe(true)
    expect(el('title').matches('.toast > .content > p.title')).toBe(true)
    expect(card().lastElementChild.matches('span.arrow')).toBe(true)
    expect(card().lastElementChild.textContent).toBe('›')
    expect(shown()).toEqual({ tag: '新资讯', title: '新资讯', urgent: false })
    expect(card().classList.contains('in')).toBe(false)
  })
})

describe('toast content', () => {
  it.each([
    ['a channel toast', {}, { tag: '财经', title: '央行下调利率', urgent: false }],
    [
      'an urgent toast hides its channel',
      { urgent: true },
      { tag: '紧急资讯', title: '央行下调利率', urgent: true },
    ],
    [
      'an urgent toast without a channel',
      { urgent: true, channel: '' },
      { tag: '紧急资讯', title: '央行下调利率', urgent: true },
    ],
    ['no channel', { channel: '' }, { tag: '新资讯', title: '央行下调利率', urgent: false }],
    ['no channel and no title', { channel: '', title: '' }, { tag: '新资讯', title: '新资讯', urgent: false }],
  ])('%s', async (_name, over, expected) => {
    await load()
    fakeBridge.emit('bubble:toast', toast(over))
    expect(shown()).toEqual(expected)
    expect(card().classList.contains('in')).toBe(true)
  })

  it('a later toast replaces the texts and drops the urgent mark', async () => {
    await load()
    fakeBridge.emit('bubble:toast', toast({ id: 1, urgent: true }))
    fakeBridge.emit('bubble:toast', toast({ id: 2, channel: '体育', title: '决赛' }))
    expect(shown()).toEqual({ tag: '体育', title: '决赛', urgent: false })
  })

  // Whether the entrance restarted for the toast `emit` brings: the class goes away and comes
  // back, so some change starts from a class list without "in".
  async function entranceReplayed(emit) {
    const seen = []
    const observer = new MutationObserver((records) => {
      for (const record of records) seen.push(record.oldValue ?? '')
    })
    observer.observe(card(), { attributeFilter: ['class'], attributeOldValue: true })
    emit()
    await Promise.resolve()
    observer.disconnect()
    expect(card().classList.contains('in')).toBe(true)
    return seen.some((name) => !name.split(' ').includes('in'))
  }

  function setVisibility(state) {
    Object.defineProperty(doc, 'visibilityState', { value: state, configurable: true })
    doc.dispatchEvent(new Event('visibilitychange'))
  }

  it('a toast that comes while the card is shown changes it in place; one shown anew enters', async () => {
    await load()
    fakeBridge.emit('bubble:toast', toast())
    expect(await entranceReplayed(() => fakeBridge.emit('bubble:toast', toast({ id: 43, count: 5 })))).toBe(false)
    expect(shown()).toEqual({ tag: '5 条新资讯', title: '央行下调利率', urgent: false })
    // The window hid; the next toast comes before it shows again.
    setVisibility('hidden')
    expect(await entranceReplayed(() => fakeBridge.emit('bubble:toast', toast({ id: 44 })))).toBe(true)
    setVisibility('visible')
    expect(await entranceReplayed(() => fakeBridge.emit('bubble:toast', toast({ id: 45 })))).toBe(false)
  })

  it.each([
    ['several messages', { count: 12 }, '12 条新资讯'],
    ['several, urgent among them', { count: 3, urgent: true }, '3 条新资讯'],
    ['one message', { count: 1 }, '财经'],
  ])('the tag for %s', async (_name, over, tag) => {
    await load()
    fakeBridge.emit('bubble:toast', toast(over))
    expect(shown().tag).toBe(tag)
    expect(shown().urgent).toBe(over.urgent === true)
  })

  it('shows the stored payload at load', async () => {
    fakeBridge.answer('bubble_toast_payload', toast({ urgent: true, channel: '' }))
    await load()
    expect(shown()).toEqual({ tag: '紧急资讯', title: '央行下调利率', urgent: true })
    expect(card().classList.contains('in')).toBe(true)
  })

  it.each([
    ['no stored payload', () => null],
    [
      'a failed read',
      () => {
        throw '读取失败'
      },
    ],
  ])('%s keeps the placeholders and still listens', async (_name, answer) => {
    fakeBridge.answer('bubble_toast_payload', answer)
    await load()
    expect(shown()).toEqual({ tag: '新资讯', title: '新资讯', urgent: false })
    expect(card().classList.contains('in')).toBe(false)
    fakeBridge.emit('bubble:toast', toast())
    expect(shown().tag).toBe('财经')
  })
})

describe('toast click', () => {
  it('opens the message shown', async () => {
    await load()
    fakeBridge.emit('bubble:toast', toast({ id: 9007199254740991 }))
    card().click()
    expect(opened()).toEqual([{ id: 9007199254740991 }])
  })

  it('opens the newest message after several toasts', async () => {
    fakeBridge.answer('bubble_toast_payload', toast({ id: 5 }))
    await load()
    card().click()
    fakeBridge.emit('bubble:toast', toast({ id: 6 }))
    el('title').click()
    expect(opened()).toEqual([{ id: 5 }, { id: 6 }])
  })

  it('is ignored while no message was shown', async () => {
    await load()
    card().click()
    expect(opened()).toEqual([])
  })

  it('is ignored for a message id of 0', async () => {
    await load()
    fakeBridge.emit('bubble:toast', toast({ id: 0 }))
    card().click()
    expect(opened()).toEqual([])
  })

  it('swallows a failed open', async () => {
    fakeBridge.answer('open_bubble_toast', () => {
      throw 'boom'
    })
    await load()
    fakeBridge.emit('bubble:toast', toast())
    card().click()
    await Promise.resolve()
    expect(opened()).toEqual([{ id: 42 }])
  })
})
