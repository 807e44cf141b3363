import { beforeEach, describe, expect, it, vi } from 'vitest'
import { noteLines, releaseDate, progressText } from '../../src/update/format.js'

import { fakeBridge } from '../fake_bridge.js'

let update
let store

beforeEach(async () => {
  vi.resetModules()
  fakeBridge.reset()
  update = await import('../../src/update/update.js')
  store = await import('../stores.js')
})

const toastTexts = () => store.toasts.value.map((t) => t.text)

describe('update texts', () => {
  it('release notes lose bullets and blank lines', () => {
    expect(noteLines('- a\n* b\n\n   -   c  ')).toEqual(['a', 'b', 'c'])
    expect(noteLines(undefined)).toEqual([])
  })

  it.each([
    ['', ''],
    ['not a date', ''],
    ['2026-03-04T10:00:00', '2026-03-04'],
  ])('release date %j reads %j', (date, text) => {
    expect(releaseDate(date)).toBe(text)
  })

  it.each([
    [null, '正在下载更新包…'],
    [0, '正在下载更新包 0%'],
    [99, '正在下载更新包 99%'],
    [100, '下载完成，正在启动安装…'],
  ])('progress %j reads %j', (progress, text) => {
    expect(progressText(progress)).toBe(text)
  })
})

describe('checking', () => {
  it.each([
    ['0.12.2', '已是最新版本 v0.12.2'],
    ['', '已是最新版本'],
  ])('a manual check without a release toasts (version %j)', async (version, text) => {
    update.updateState.appVersion = version
    fakeBridge.answer('plugin:updater|check', null)
    await update.checkForUpdate(true)
    expect(toastTexts()).toEqual([text])
    expect(update.updateState.checking).toBe(false)
  })

  it('an automatic check fails silently but keeps the error', async () => {
    fakeBridge.answer('plugin:updater|check', () => {
      throw 'error sending request'
    })
    await update.checkForUpdate(false)
    expect(toastTexts()).toEqual([])
    expect(update.updateState.updateError).toBe('error sending request')
    await update.checkForUpdate(true)
    expect(toastTexts()).toEqual(['检查更新失败：error sending request'])
  })

  it('a found release shows the dialog state', async () => {
    fakeBridge.answer('plugin:updater|check', { rid: 7, version: '0.13.0', body: null })
    await update.checkForUpdate(false)
    expect(update.updateState.availableUpdate).toEqual({ version: '0.13.0', body: '', date: '' })
  })
})

describe('installing', () => {
  const release = { rid: 3, version: '0.13.0' }

  async function install(events, outcome = () => null) {
    update.updateState.pendingUpdate = release
    const seen = []
    fakeBridge.answer('plugin:updater|download_and_install', () => {
      for (const e of events) {
        fakeBridge.emit('updater:progress', { rid: 3, ...e })
        seen.push(update.updateState.downloadProgress)
      }
      return outcome()
    })
    await update.installUpdate()
    return seen
  }

  it('shows at most 99 until the end is reported', async () => {
    const seen = await install([
      { event: 'Started', data: { contentLength: 1000 } },
      { event: 'Progress', data: { chunkLength: 999 } },
      { event: 'Progress', data: { chunkLength: 1 } },
      { event: 'Finished' },
    ])
    expect(seen).toEqual([0, 99, 99, 100])
    expect(update.updateState.installing).toBe(true)
  })

  it('an unannounced size stays indeterminate', async () => {
    const seen = await install([
      { event: 'Started', data: {} },
      { event: 'Progress', data: { chunkLength: 5 } },
    ])
    expect(seen).toEqual([null, null])
  })

  it('a failure makes the dialog usable again and toasts the text', async () => {
    await install([{ event: 'Started', data: { contentLength: 10 } }], () => {
      throw '签名校验失败'
    })
    expect(update.updateState.installing).toBe(false)
    expect(update.updateState.downloadProgress).toBeNull()
    expect(update.updateState.updateError).toBe('签名校验失败')
    expect(toastTexts()).toEqual(['更新失败：签名校验失败'])
  })

  it('dismissing releases the handle', () => {
    update.updateState.pendingUpdate = release
    update.updateState.availableUpdate = { version: '0.13.0', body: '', date: '' }
    update.dismissUpdate()
    expect(update.updateState.availableUpdate).toBeNull()
    expect(fakeBridge.callsOf('plugin:updater|release')).toEqual([
      { cmd: 'plugin:updater|release', args: { rid: 3 } },
    ])
  })
})
