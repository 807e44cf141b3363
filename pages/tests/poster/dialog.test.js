import { canvasControl, fakePngSize } from './fake_canvas.js'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { fakeBridge } from '../fake_bridge.js'
import * as store from '../reader/store_mock.js'
import { focusedOpener, mount } from '../mount.js'
import { buildShareText } from '../../src/poster/layout.js'

vi.mock('../../src/stores/session.js', () => import('../reader/store_mock.js'))
vi.mock('../../src/stores/ui.js', () => import('../reader/store_mock.js'))

const { default: SharePosterDialog } = await import('../../src/poster/SharePosterDialog.vue')

const message = {
  id: 31,
  title: '黄金价格创历史新高',
  body: '现货黄金盘中再创新高。',
  level: 'urgent',
  created_at: '2024-03-05T08:09:00',
}

let view
let closes
const $ = (css) => document.querySelector(css)
const buttonText = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.includes(text))

// Long enough for the dialog's frame wait, the (fake) PNG encoding and the command's answer.
async function settle() {
  for (let i = 0; i < 5; i++) {
    await new Promise((resolve) => setTimeout(resolve, 60))
    await nextTick()
  }
}

async function open() {
  closes = 0
  view = mount(SharePosterDialog, { message, channelName: '大宗商品', onClose: () => closes++ })
  await settle()
}

beforeEach(() => {
  store.resetStore()
  fakeBridge.reset()
  canvasControl.failContext = false
  canvasControl.blob = undefined
  canvasControl.dataUrl = undefined
})

afterEach(() => {
  view?.unmount()
  view = null
  vi.unstubAllGlobals()
})

describe('SharePosterDialog', () => {
  it('draws the 9:16 poster first and the long image on request', async () => {
    await open()
    expect($('.poster-head h2').textContent).toBe('分享海报')
    expect($('.poster-head p').textContent).toBe('9:16 竖屏分享图，适合朋友圈、小红书和抖音')
    expect($('.poster-modes .active').textContent).toBe(' 9:16 分享图 ')
    expect(fakePngSize($('.poster-preview img').getAttribute('src'))).toBe('1080x1920')
    expect($('.poster-preview img').getAttribute('alt')).toBe('分享海报预览')
    // The status line is a live region in place before it has anything to say.
    expect($('.poster-status').getAttribute('role')).toBe('status')
    expect($('.poster-status').textContent).toBe('')
    buttonText('完整长图').click()
    await settle()
    expect($('.poster-head p').textContent).toBe('完整长图保留全部正文与段落，预览仅显示顶部')
    expect(fakePngSize($('.poster-preview img').getAttribute('src'))).toBe('1080x1280')
  })

  it('saves the PNG under the poster file name and shows where', async () => {
    fakeBridge.answer('save_share_image', '/home/u/Pictures/Quillpost/分享-31.png')
    await open()
    buttonText('保存图片').click()
    await settle()
    const [call] = fakeBridge.callsOf('save_share_image')
    expect(call.args.filename).toMatch(/^分享-31-\d{8}-\d{6}\.png$/)
    // The bytes of the PNG the preview shows, not a second encoding.
    expect(String.fromCharCode(...call.args.bytes)).toBe(atob($('.poster-preview img').src.split(',')[1]))
    expect([...call.args.bytes.slice(0, 8)]).toEqual([137, 80, 78, 71, 13, 10, 26, 10])
    expect($('.poster-status').textContent).toBe('已保存到 /home/u/Pictures/Quillpost/分享-31.png')
  })

  // This engine tells a screen reader of an element added to a live region, not of changed text:
  // each thing the line says is a new element in it, the same words said again too.
  it('says each status as a new element of the region, also when the words repeat', async () => {
    vi.stubGlobal('navigator', {})
    await open()
    const region = $('.poster-status')
    const said = []
    for (let i = 0; i < 2; i += 1) {
      buttonText('复制图片').click()
      await settle()
      said.push(region.firstElementChild)
    }
    expect(said.map((p) => p.textContent)).toEqual([
      '复制图片失败，请改用「保存图片」',
      '复制图片失败，请改用「保存图片」',
    ])
    expect(said[1]).not.toBe(said[0])
    expect([said[0].isConnected, $('.poster-status')]).toEqual([false, region])
  })

  it('while saving: the button keeps focus, says it is busy and sends nothing more; the old status is gone', async () => {
    let finish
    fakeBridge.answer('save_share_image', '/p/Quillpost/first.png')
    await open()
    buttonText('保存图片').click()
    await settle()
    fakeBridge.answer(
      'save_share_image',
      () =>
        new Promise((resolve) => {
          finish = resolve
        }),
    )
    expect($('.poster-status').textContent).toBe('已保存到 /p/Quillpost/first.png')
    // The second save: the line of the first is cleared at once, the button is busy until the
    // answer and a click meanwhile sends nothing more.
    const saving = buttonText('保存图片')
    saving.focus()
    saving.click()
    await settle()
    expect($('.poster-status').textContent).toBe('')
    expect(saving.textContent.trim()).toBe('正在保存…')
    expect([saving.disabled, saving.getAttribute('aria-disabled')]).toEqual([false, 'true'])
    expect(document.activeElement).toBe(saving)
    saving.click()
    await settle()
    expect(fakeBridge.callsOf('save_share_image')).toHaveLength(2)
    finish('/p/Quillpost/second.png')
    await settle()
    expect($('.poster-status').textContent).toBe('已保存到 /p/Quillpost/second.png')
    expect(saving.textContent.trim()).toBe('保存图片')
    expect(saving.hasAttribute('aria-disabled')).toBe(false)
    expect(document.activeElement).toBe(saving)
  })

  it.each([
    [
      "the command's error text unchanged",
      () =>
        fakeBridge.answer('save_share_image', () => {
          throw 'Permission denied'
        }),
      '保存失败：Permission denied',
    ],
    [
      'a preview that is no PNG data URL',
      () => {
        canvasControl.dataUrl = 'data:image/png;base64,@@'
      },
      '保存失败：Error: 导出图片失败',
    ],
  ])('reports a failed save with %s', async (_name, arrange, text) => {
    arrange()
    await open()
    buttonText('保存图片').click()
    await settle()
    expect($('.poster-status').textContent).toBe(text)
  })

  it('shows a failed drawing, disables every action and retries on a mode switch', async () => {
    canvasControl.failContext = true
    await open()
    expect($('.poster-loading').textContent).toBe('分享图生成失败')
    expect($('.poster-status').textContent).toBe('生成失败：Error: canvas 2D drawing is not available')
    for (const label of ['复制图片', '复制文案', '保存图片']) expect(buttonText(label).disabled).toBe(true)
    canvasControl.failContext = false
    buttonText('完整长图').click()
    await settle()
    expect($('.poster-preview img')).not.toBeNull()
    expect($('.poster-status').textContent).toBe('')
    expect(buttonText('保存图片').disabled).toBe(false)
  })

  it('copies the picture as one PNG clipboard item', async () => {
    const written = []
    class FakeItem {
      constructor(items) {
        this.items = items
      }
      static supports(type) {
        return type === 'image/png'
      }
    }
    vi.stubGlobal('ClipboardItem', FakeItem)
    vi.stubGlobal('navigator', { clipboard: { write: async (items) => written.push(...items) } })
    await open()
    buttonText('复制图片').click()
    await settle()
    expect(written).toHaveLength(1)
    expect(Object.keys(written[0].items)).toEqual(['image/png'])
    expect((await written[0].items['image/png']).type).toBe('image/png')
    expect($('.poster-status').textContent).toBe('分享图已复制到剪贴板')
    expect(store.toasts.value).toEqual([])
  })

  it.each([
    ['without a clipboard', () => vi.stubGlobal('navigator', {})],
    [
      'without image items',
      () => {
        vi.stubGlobal(
          'ClipboardItem',
          class {
            static supports() {
              return false
            }
          },
        )
        vi.stubGlobal('navigator', { clipboard: { write: async () => {} } })
      },
    ],
    [
      'when the write is refused',
      () => {
        vi.stubGlobal('ClipboardItem', class {})
        vi.stubGlobal('navigator', {
          clipboard: {
            write: async () => {
              throw new Error('NotAllowed')
            },
          },
        })
      },
    ],
  ])('tells the user to save instead %s', async (_name, arrange) => {
    await open()
    arrange()
    buttonText('复制图片').click()
    await settle()
    expect($('.poster-status').textContent).toBe('复制图片失败，请改用「保存图片」')
    expect(store.toasts.value).toEqual([])
  })

  it('copies the share text and confirms with a toast', async () => {
    const writeText = vi.fn(async () => {})
    vi.stubGlobal('navigator', { clipboard: { writeText }, userAgent: 'X11; Linux x86_64' })
    await open()
    buttonText('复制文案').click()
    await settle()
    const expected = buildShareText(
      { id: 31, title: message.title, body: message.body, level: 'urgent', createdAt: message.created_at },
      '大宗商品',
    )
    expect(writeText).toHaveBeenCalledWith(expected)
    expect(expected.startsWith('【紧急】黄金价格创历史新高\n\n大宗商品 · 2024-03-05 08:09')).toBe(true)
    expect(store.toasts.value).toEqual(['分享文案已复制到剪贴板'])

    vi.stubGlobal('navigator', {
      clipboard: {
        writeText: async () => {
          throw new Error('no')
        },
      },
    })
    buttonText('复制文案').click()
    await settle()
    expect($('.poster-status').textContent).toBe('复制文案失败')
  })

  it('is a modal named by its heading that takes focus and gives it back to its opener', async () => {
    const opener = focusedOpener()
    await open()
    const card = $('.poster-card')
    expect(card.getAttribute('role')).toBe('dialog')
    expect(card.getAttribute('aria-modal')).toBe('true')
    expect(document.getElementById(card.getAttribute('aria-labelledby')).textContent).toBe('分享海报')
    expect($('.poster-head .icon-button').getAttribute('aria-label')).toBe('关闭')
    expect(
      [...document.querySelectorAll('.poster-modes button')].map((b) => b.getAttribute('aria-pressed')),
    ).toEqual(['true', 'false'])
    expect(card.contains(document.activeElement)).toBe(true)
    view.unmount()
    view = null
    await settle()
    expect(document.activeElement).toBe(opener)
    opener.remove()
  })

  it('closes on its button, beside the card and on Escape, which goes no further', async () => {
    const below = vi.fn()
    window.addEventListener('keydown', below)
    await open()
    $('.poster-head .icon-button').click()
    $('.poster-card').click()
    expect(closes).toBe(1)
    $('.poster-overlay').click()
    expect(closes).toBe(2)
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    expect(closes).toBe(3)
    expect(below).not.toHaveBeenCalled()
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true }))
    expect(below).toHaveBeenCalledTimes(1)
    view.unmount()
    view = null
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    expect(closes).toBe(3)
    window.removeEventListener('keydown', below)
  })
})
