// The in-app toasts as a polite live region: present before the first toast, and each toast an
// element added once, so a screen reader reads every toast once and nothing again.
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
  it('is a polite live region that reads additions only, there before any toast', () => {
    const stack = view.el.querySelector('.toast-stack')
    expect(stack.children).toHaveLength(0)
    expect(['role', 'aria-live', 'aria-atomic', 'aria-relevant'].map((a) => stack.getAttribute(a))).toEqual([
      'status',
      'polite',
      'false',
      'additions',
    ])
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
