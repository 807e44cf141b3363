// What the page says to screen readers: every announcement (and every toast) becomes an element
// of its own in an always-present polite live region (this engine tells a screen reader of an
// element added to a live region, not of changed text), and a region that comes later, a modal
// layer's, says only what comes after it.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { mount } from '../mount.js'
import { fakeBridge } from '../fake_bridge.js'
import { announce, announcements } from '../../src/ui/announce.js'
import { showToast } from '../../src/stores/ui.js'
import { setFormError } from '../../src/ui/form_error.js'
import LiveAnnouncer from '../../src/ui/LiveAnnouncer.vue'

const views = []
// A region, once it has joined its layer and says what comes.
const region = async () => {
  const view = mount(LiveAnnouncer)
  views.push(view)
  await vi.advanceTimersByTimeAsync(1000)
  return view.el.querySelector('[role="status"]')
}
const said = (el) => [...el.children].map((p) => p.textContent)

beforeEach(() => {
  vi.useFakeTimers()
})

afterEach(() => {
  for (const view of views.splice(0)) view.unmount()
  vi.useRealTimers()
})

describe('live announcer', () => {
  // The engine reports an element added to a parent the accessibility bus knows: the region joins
  // its layer after the layer was built, empty, and what was said meanwhile is added after that.
  it('joins its layer a moment after it, empty, then adds what was said meanwhile', async () => {
    const view = mount(LiveAnnouncer)
    views.push(view)
    announce('打开时的提示')
    await nextTick()
    expect(view.el.querySelector('[role="status"]')).toBeNull()
    await vi.advanceTimersByTimeAsync(60)
    const el = view.el.querySelector('[role="status"]')
    expect(said(el)).toEqual([])
    await vi.advanceTimersByTimeAsync(60)
    expect(said(el)).toEqual(['打开时的提示'])
    expect(view.el.querySelector('[role="status"]')).toBe(el)
  })

  it('is there before anything is said, and adds each announcement as a new element', async () => {
    const el = await region()
    expect(el.children).toHaveLength(0)
    announce('「宏观经济」已在最后')
    await nextTick()
    const first = el.children[0]
    announce('「宏观经济」已在最后')
    showToast('栏目顺序已保存')
    await nextTick()
    expect(said(el)).toEqual(['「宏观经济」已在最后', '「宏观经济」已在最后', '栏目顺序已保存'])
    expect(el.children[0]).toBe(first)
  })

  it('a region that comes later says only what comes after it', async () => {
    announce('前一条')
    const later = await region()
    await nextTick()
    expect(said(later)).toEqual([])
    announce('后一条')
    await nextTick()
    expect(said(later)).toEqual(['后一条'])
  })

  it('keeps the latest five and says nothing for an empty text', async () => {
    const el = await region()
    for (let i = 1; i <= 7; i += 1) announce(`第 ${i} 条`)
    announce('')
    await nextTick()
    expect(said(el)).toEqual(['第 3 条', '第 4 条', '第 5 条', '第 6 条', '第 7 条'])
    expect(announcements.value).toHaveLength(5)
  })
})

// The screen reader of older desktops (Orca 43) ignores live regions and alerts on this engine:
// the window says each message as well, a notification of its own.
describe('said by the window too', () => {
  beforeEach(() => fakeBridge.reset())

  // Each row: what the page does, what the window is asked to say.
  it.each([
    ['an announcement', () => announce('已为你找到 3 条结果'), ['已为你找到 3 条结果']],
    ['a toast', () => showToast('栏目顺序已保存'), ['栏目顺序已保存']],
    [
      'a form error, the same one again',
      () => {
        const state = { error: '', errorFields: [], errorSeq: 0 }
        setFormError(state, 'error', '账号或密码错误', ['account'])
        setFormError(state, 'error', '账号或密码错误', ['account'])
      },
      ['账号或密码错误', '账号或密码错误'],
    ],
    ['nothing for an empty text', () => (announce(''), setFormError({ errorSeq: 0 }, 'error', '')), []],
  ])('%s', async (_name, act, expected) => {
    act()
    await vi.advanceTimersByTimeAsync(0)
    expect(fakeBridge.said).toEqual(expected)
  })
})
