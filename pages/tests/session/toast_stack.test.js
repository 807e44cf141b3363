// The in-app toasts as they are drawn: each toast an element added once. Screen readers hear
// toasts through the live region of the layer on top (tests/ui/announce.test.js), so the stack
// itself is no live region: a toast is said once, not twice.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { mount } from '../mount.js'
import '../fake_bridge.js'

const { showToast, toasts } = await import('../../src/stores/ui.js')
const { default: ToastStack } = await import('../../src/session/ToastStack.vue')

let view
let added
let observer

beforeEach(() => {
  vi.useFakeTimers()
  toasts.value = []
  view = mount(ToastStack)
  added = []
  observer = new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) if (n.nodeType === 1) added.push(n.textContent)
  })
  observer.observe(view.el, { childList: true, subtree: true, characterData: true })
})

afterEach(() => {
  observer.disconnect()
  view.unmount()
  vi.useRealTimers()
})

describe('toast stack', () => {
  it('is no live region of its own', () => {
    const stack = view.el.querySelector('.toast-stack')
    expect(['role', 'aria-live'].map((a) => stack.getAttribute(a))).toEqual([null, null])
  })

  it('adds each toast once and leaves those shown untouched', async () => {
    showToast('资料已保存')
    await nextTick()
    vi.advanceTimersByTime(1000)
    showToast('密码已更新')
    await nextTick()
    const texts = () => [...view.el.querySelectorAll('.toast')].map((t) => t.textContent)
    expect(texts()).toEqual(['资料已保存', '密码已更新'])
    vi.advanceTimersByTime(2000)
    await nextTick()
    expect(texts()).toEqual(['密码已更新'])
    await Promise.resolve()
    expect(added).toEqual(['资料已保存', '密码已更新'])
  })
})
