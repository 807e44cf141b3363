// The update dialog as a modal layer: named by its heading, focus in while a release is shown,
// Escape as "稍后提醒" except during an install, and focus back to where it was.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { fakeBridge } from '../fake_bridge.js'
import { focusedOpener, mount } from '../mount.js'

const { updateState, installUpdate } = await import('../../src/update/update.js')
const { default: UpdateDialog } = await import('../../src/update/UpdateDialog.vue')

const RELEASE = { version: '0.13.0', body: '- 更快的启动\n- 修复', date: '' }

// Focus moves in and back a tick after the change that causes it.
async function settle() {
  for (let i = 0; i < 3; i++) {
    await new Promise((resolve) => setTimeout(resolve, 20))
    await nextTick()
  }
}

const $ = (css) => document.querySelector(css)
const escape = () =>
  document.activeElement.dispatchEvent(
    new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }),
  )

let view
let opener
let below

beforeEach(async () => {
  fakeBridge.reset()
  Object.assign(updateState, {
    availableUpdate: null,
    pendingUpdate: null,
    installing: false,
    downloadProgress: null,
    updateError: '',
  })
  opener = focusedOpener()
  below = vi.fn()
  window.addEventListener('keydown', below)
  view = mount(UpdateDialog)
  updateState.availableUpdate = { ...RELEASE }
  await settle()
})

afterEach(() => {
  window.removeEventListener('keydown', below)
  view.unmount()
  opener.remove()
})

describe('UpdateDialog', () => {
  it('is a modal named by its heading, with named controls and a reachable notes region', () => {
    const card = $('.update-card')
    expect(card.getAttribute('role')).toBe('dialog')
    expect(card.getAttribute('aria-modal')).toBe('true')
    expect(document.getElementById(card.getAttribute('aria-labelledby')).textContent).toBe('发现新版本 v0.13.0')
    // The close button's title is 稍后提醒; for screen readers it is 关闭, so that only the
    // footer's button is heard as 稍后提醒.
    expect($('.update-head .icon-button').getAttribute('aria-label')).toBe('关闭')
    expect(
      [...document.querySelectorAll('.update-card button')]
        .map((b) => b.getAttribute('aria-label') ?? b.textContent.trim())
        .filter((n) => n === '稍后提醒'),
    ).toHaveLength(1)
    const notes = $('.update-notes')
    expect([notes.getAttribute('tabindex'), notes.getAttribute('aria-label')]).toEqual(['0', '更新说明'])
  })

  it('takes focus, and Escape dismisses it and gives focus back', async () => {
    expect($('.update-card').contains(document.activeElement)).toBe(true)
    escape()
    await settle()
    expect(updateState.availableUpdate).toBeNull()
    expect($('.update-card')).toBeNull()
    expect(document.activeElement).toBe(opener)
    expect(below).not.toHaveBeenCalled()
  })

  it('during an install focus stays on 立即更新, and neither Escape nor the buttons dismiss it', async () => {
    const install = $('.update-actions .primary-button')
    install.focus()
    updateState.installing = true
    await settle()
    expect(document.activeElement).toBe(install)
    for (const button of document.querySelectorAll('.update-card button')) {
      expect([button.disabled, button.getAttribute('aria-disabled')]).toEqual([false, 'true'])
      button.click()
    }
    escape()
    await settle()
    expect(updateState.availableUpdate).not.toBeNull()
    expect(below).not.toHaveBeenCalled()
    expect(document.activeElement).toBe(install)

    // A failed install: the buttons work again, focus is where it was, and the error shows.
    updateState.installing = false
    updateState.updateError = '下载失败'
    await settle()
    expect(document.activeElement).toBe(install)
    expect(install.hasAttribute('aria-disabled')).toBe(false)
    expect($('.update-error').textContent).toBe('下载失败')
  })

  // The dialog hides the rest of the page from screen readers: a failed install is said in a live
  // region of its own, present before it, as an element added (this engine reports additions).
  it('says a failed install in its own live region, once for each failure', async () => {
    // The region joins the dialog a moment after it opened.
    await settle()
    await settle()
    const region = $('.update-card [role="status"]')
    expect(region.children).toHaveLength(0)
    updateState.pendingUpdate = { rid: 3, version: '0.13.0' }
    fakeBridge.answer('plugin:updater|download_and_install', () => {
      throw '签名校验失败'
    })
    for (let i = 0; i < 2; i += 1) {
      await installUpdate()
      await settle()
    }
    expect([...region.children].map((p) => p.textContent)).toEqual([
      '更新失败：签名校验失败',
      '更新失败：签名校验失败',
    ])
    expect($('.update-card [role="status"]')).toBe(region)
  })
})
