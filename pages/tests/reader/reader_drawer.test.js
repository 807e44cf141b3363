// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { fakeBridge } from '../fake_bridge.js'
import * as store from './store_mock.js'
import { flush, mount } from '../mount.js'
import { viaPictureRoute } from '../picture_route.js'
import { readingProgress } from '../../src/reader/reader.js'

vi.mock('../../src/feed/store.js', () => import('./store_mock.js'))
vi.mock('../../src/stores/session.js', () => import('./store_mock.js'))
vi.mock('../../src/stores/ui.js', () => import('./store_mock.js'))
vi.mock('../../src/stores/channels.js', () => import('./store_mock.js'))
vi.mock('../../src/stores/library.js', () => import('./store_mock.js'))
vi.mock('../../src/feed/audio.js', () => import('./store_mock.js'))
vi.mock('../../src/feed/AudioPlayer.vue', () => ({
  default: defineComponent({
    props: ['audio', 'src', 'title'],
    setup: (props) => () => h('div', { class: 'audio-stub', 'data-src': props.src, 'data-title': props.title }),
  }),
}))
// A layer of its own over the reader, as the real dialog is: Escape closes it first.
vi.mock('../../src/poster/SharePosterDialog.vue', async () => {
  const { ref } = await import('vue')
  const { useDialogFocus } = await import('../../src/ui/dialog_focus.js')
  return {
    default: defineComponent({
      props: ['message', 'channelName'],
      emits: ['close'],
      setup: (props, { emit }) => {
        const box = ref(null)
        useDialogFocus(box, { onEscape: () => emit('close'), tabbableOptions: { displayCheck: 'none' } })
        return () =>
          h(
            'div',
            { ref: box, class: 'poster-stub', 'data-channel': props.channelName, 'data-id': props.message?.id },
            [h('button', { class: 'poster-stub-close', onClick: () => emit('close') })],
          )
      },
    }),
  }
})
const { default: ReaderDrawer } = await import('../../src/reader/ReaderDrawer.vue')
const { setCardRevealer } = await import('../../src/feed/card_focus.js')

// Focus moves in, and back out, a timer's turn after a layer opens or closes.
async function frames() {
  for (let i = 0; i < 3; i++) {
    await new Promise((resolve) => setTimeout(resolve, 20))
    await nextTick()
  }
}

const message = (over = {}) => ({
  id: 11,
  title: '沪指午盘涨',
  body: '正文第一段\n\n[原文](https://example.com/a)',
  link: 'https://example.com/news/11',
  channel_id: 3,
  level: 'normal',
  images: ['/media/a.png', 'data:image/png;base64,AAAA', 'https://cdn.example.com/b.png'],
  cover: 'media/cover.png',
  audio: { id: 'a11', url: '/media/a.wav', name: 'a.wav', size: 10, mime: 'audio/wav' },
  created_at: '2024-03-05T08:09:00Z',
  ...over,
})

let view
const $ = (css) => document.querySelector(css)
const $$ = (css) => [...document.querySelectorAll(css)]
const press = (key) => window.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }))
const buttonText = (text) => $$('button').find((b) => b.textContent.includes(text))

async function open(msg = message()) {
  store.selected.value = msg
  await flush()
}

beforeEach(() => {
  store.resetStore()
  fakeBridge.reset()
  localStorage.clear()
})

afterEach(() => {
  view?.unmount()
  view = null
  vi.unstubAllGlobals()
})

describe('ReaderDrawer', () => {
  it('is hidden while nothing is selected and shows the whole message when one is', async () => {
    view = mount(ReaderDrawer)
    expect($('.reader-overlay')).toBeNull()
    await open()
    expect($('.reader-channel').textContent).toBe('股票市场')
    expect($('.reader-title').textContent).toBe('沪指午盘涨')
    expect($('.reader-duration').textContent).toMatch(/^ 约 \d+ 分钟 $/)
    expect($('.tag.urgent')).toBeNull()
    expect($('.reader-cover').getAttribute('src')).toBe(
      viaPictureRoute('https://news.example.com/media/cover.png'),
    )
    expect($('.reader-cover').getAttribute('alt')).toBe('沪指午盘涨')
    expect($('.audio-stub').dataset.src).toBe('https://news.example.com/media/a.wav')
    expect($$('.reader-images img').map((i) => [i.getAttribute('src'), i.getAttribute('alt')])).toEqual([
      [viaPictureRoute('https://news.example.com/media/a.png'), '配图 1'],
      [viaPictureRoute('data:image/png;base64,AAAA'), '配图 2'],
      [viaPictureRoute('https://cdn.example.com/b.png'), '配图 3'],
    ])
    // Links inside the body keep exactly what the body says.
    expect($('.markdown-body a').getAttribute('href')).toBe('https://example.com/a')
    expect(buttonText('打开原文')).toBeDefined()
  })

  it('leaves out what the message does not have', async () => {
    view = mount(ReaderDrawer)
    await open(
      message({
        title: '',
        images: undefined,
        cover: null,
        audio: null,
        link: null,
        level: 'urgent',
        channel_id: 99,
      }),
    )
    expect($('.reader-title').textContent).toBe('（无标题）')
    expect($('.reader-channel').textContent).toBe('未分类')
    expect($('.tag.urgent').textContent).toBe(' 紧急 ')
    expect($('.reader-cover')).toBeNull()
    expect($('.audio-stub')).toBeNull()
    expect($('.reader-images')).toBeNull()
    expect(buttonText('打开原文')).toBeUndefined()
  })

  it.each([
    [null, 'size-base', ' 标准 '],
    ['lg', 'size-lg', ' A+ '],
    ['xl', 'size-xl', null],
  ])('reads the font step %s once and marks its button', async (stored, cls, active) => {
    if (stored) localStorage.setItem('news:font', stored)
    view = mount(ReaderDrawer)
    await open()
    expect($('.reader-body').classList.contains(cls)).toBe(true)
    const actives = $$('.font-switch button.active').map((b) => b.textContent)
    expect(actives).toEqual(active ? [active] : [])
    // Each step is said by name, the chosen one as pressed.
    const said = $$('.font-switch button').map((b) => [
      b.getAttribute('aria-label'),
      b.getAttribute('aria-pressed'),
    ])
    const pressed = { ' A- ': 'A- 小字号', ' 标准 ': '标准字号', ' A+ ': 'A+ 大字号' }[active]
    expect(said).toEqual(['A- 小字号', '标准字号', 'A+ 大字号'].map((name) => [name, String(name === pressed)]))
    expect($('.font-switch').getAttribute('aria-label')).toBe('字号')
  })

  it('switches the font step and stores it at once', async () => {
    view = mount(ReaderDrawer)
    await open()
    buttonText('A-').click()
    await nextTick()
    expect($('.reader-body').className).toBe('reader-body size-sm')
    expect(localStorage.getItem('news:font')).toBe('sm')
    buttonText('A+').click()
    await nextTick()
    expect(localStorage.getItem('news:font')).toBe('lg')
  })

  it('marks and toggles read-later and saved', async () => {
    store.savedIds.value = new Set([11])
    view = mount(ReaderDrawer)
    await open()
    const [later, saved] = $$('.toolbar-actions .icon-button')
    expect(later.title).toBe('加入稍后阅读')
    expect(later.classList.contains('active')).toBe(false)
    expect(saved.classList.contains('active')).toBe(true)
    expect([later, saved].map((b) => [b.title, b.getAttribute('aria-pressed')])).toEqual([
      ['加入稍后阅读', 'false'],
      ['收藏', 'true'],
    ])
    later.click()
    saved.click()
    expect(store.order).toEqual(['later:11', 'saved:11'])
  })

  it('closes on Escape, on the back button and on a click beside the panel', async () => {
    view = mount(ReaderDrawer)
    await open()
    press('Escape')
    expect(store.closeReader).toHaveBeenCalledTimes(1)
    await open()
    $('.back-button').click()
    expect(store.closeReader).toHaveBeenCalledTimes(2)
    await open()
    $('.reader-panel').click()
    expect(store.closeReader).toHaveBeenCalledTimes(2)
    $('.reader-overlay').click()
    expect(store.closeReader).toHaveBeenCalledTimes(3)
    press('Enter')
    expect(store.closeReader).toHaveBeenCalledTimes(3)
  })

  it('is a named dialog: focus starts on the text and goes back to the opener', async () => {
    // No layout here: every element counts as drawn, as it would be on screen.
    vi.spyOn(Element.prototype, 'getClientRects').mockReturnValue([{ width: 1, height: 1 }])
    const opener = document.createElement('button')
    document.body.appendChild(opener)
    opener.focus()
    view = mount(ReaderDrawer)
    await open()
    await frames()
    const panel = $('.reader-panel')
    expect([panel.getAttribute('role'), panel.getAttribute('aria-modal')]).toEqual(['dialog', 'true'])
    expect(document.getElementById(panel.getAttribute('aria-labelledby')).textContent).toBe('沪指午盘涨')
    expect(document.activeElement).toBe($('.reader-scroll'))
    press('Escape')
    await frames()
    expect(document.activeElement).toBe(opener)

    // An opener the list has let go: the card of the message is brought back for focus.
    const card = document.createElement('article')
    card.tabIndex = -1
    const reveal = vi.fn(async () => {
      document.body.appendChild(card)
      return card
    })
    const forget = setCardRevealer(reveal)
    opener.focus()
    await open(message({ id: 12 }))
    await frames()
    opener.remove()
    press('Escape')
    await frames()
    expect(reveal).toHaveBeenCalledWith(12)
    expect(document.activeElement).toBe(card)
    forget()
    card.remove()
    vi.restoreAllMocks()
  })

  // An opener that shows another message by the time the reader closes (the urgent banner moves
  // on to the next urgent message once this one is read) is no place to go back to.
  it.each([
    ['still shows the message: back to it', 11, true, 'opener'],
    ['shows another message: to the card of the one read', 99, true, 'card'],
    ['shows another message and the list has no card of it: back to it', 99, false, 'opener'],
  ])('an opener that %s', async (_name, openerId, listed, to) => {
    vi.spyOn(Element.prototype, 'getClientRects').mockReturnValue([{ width: 1, height: 1 }])
    const opener = document.createElement('div')
    opener.tabIndex = 0
    opener.dataset.id = '11'
    document.body.appendChild(opener)
    const card = document.createElement('article')
    card.tabIndex = -1
    const reveal = vi.fn(async () => {
      if (!listed) return null
      document.body.appendChild(card)
      return card
    })
    const forget = setCardRevealer(reveal)
    opener.focus()
    view = mount(ReaderDrawer)
    await open()
    await frames()
    opener.dataset.id = String(openerId)
    press('Escape')
    await frames()
    expect(document.activeElement).toBe(to === 'card' ? card : opener)
    forget()
    card.remove()
    opener.remove()
    vi.restoreAllMocks()
  })

  it('keeps Escape on the audio question while it is up; focus goes into it', async () => {
    store.audio.closeConfirm = true
    view = mount(ReaderDrawer)
    await open()
    $('.back-button').click()
    await frames()
    const card = $('.reader-confirm-card')
    expect(document.getElementById(card.getAttribute('aria-labelledby')).textContent).toBe('音频还在播放')
    expect(card.contains(document.activeElement)).toBe(true)
  })

  it('asks before closing while the message audio plays', async () => {
    store.audio.closeConfirm = true
    view = mount(ReaderDrawer)
    await open()
    press('Escape')
    await nextTick()
    expect(store.needsCloseConfirm).toHaveBeenCalledWith('a11')
    expect(store.closeReader).not.toHaveBeenCalled()
    expect($('.reader-confirm-card h3').textContent).toBe('音频还在播放')
    // Escape is ignored while the card is up; a click beside the card only hides it.
    press('Escape')
    await nextTick()
    expect($('.reader-confirm')).not.toBeNull()
    $('.reader-confirm').click()
    await nextTick()
    expect($('.reader-confirm')).toBeNull()
    expect(store.closeReader).not.toHaveBeenCalled()

    $('.back-button').click()
    await nextTick()
    buttonText('继续后台播放').click()
    expect(store.order).toEqual(['keepPlaying', 'closeReader'])

    await open()
    $('.back-button').click()
    await nextTick()
    buttonText('停止并关闭').click()
    expect(store.order.slice(2)).toEqual(['stopAudio', 'closeReader'])
  })

  it('opens the poster over the reader; Escape closes the poster only', async () => {
    view = mount(ReaderDrawer)
    await open()
    buttonText('分享海报').click()
    await nextTick()
    expect($('.poster-stub').dataset.channel).toBe('股票市场')
    press('Escape')
    await nextTick()
    expect(store.closeReader).not.toHaveBeenCalled()
    expect($('.poster-stub')).toBeNull()
    buttonText('分享海报').click()
    await nextTick()
    // Another message keeps the dialog open, now for that message.
    await open(message({ id: 12 }))
    expect($('.poster-stub').dataset.id).toBe('12')
    $('.poster-stub-close').click()
    await nextTick()
    expect($('.poster-stub')).toBeNull()
    press('Escape')
    expect(store.closeReader).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['the link', message(), 'https://example.com/news/11'],
    ['the title without a link', message({ link: null }), '沪指午盘涨'],
  ])('copies %s as the share link', async (_name, msg, copied) => {
    const writeText = vi.fn(async () => {})
    vi.stubGlobal('navigator', { clipboard: { writeText }, userAgent: 'X11; Linux' })
    view = mount(ReaderDrawer)
    await open(msg)
    buttonText('分享资讯').click()
    await flush()
    expect(writeText).toHaveBeenCalledWith(copied)
    expect(store.toasts.value).toEqual(['链接已复制到剪贴板'])
  })

  it('reports a refused copy, and does nothing without a clipboard', async () => {
    vi.stubGlobal('navigator', {
      clipboard: {
        writeText: async () => {
          throw new Error('denied')
        },
      },
    })
    view = mount(ReaderDrawer)
    await open()
    buttonText('分享资讯').click()
    await flush()
    expect(store.toasts.value).toEqual(['复制失败，请手动复制'])
    vi.stubGlobal('navigator', {})
    buttonText('分享资讯').click()
    await flush()
    expect(store.toasts.value).toEqual(['复制失败，请手动复制'])
  })

  it('opens the source link in the system browser', async () => {
    view = mount(ReaderDrawer)
    await open()
    buttonText('打开原文').click()
    await flush()
    expect(fakeBridge.callsOf('plugin:opener|open_url')).toEqual([
      { cmd: 'plugin:opener|open_url', args: { url: 'https://example.com/news/11' } },
    ])
  })

  it('follows scrolling and starts every message at the top with no progress', async () => {
    view = mount(ReaderDrawer)
    await open()
    const area = $('.reader-scroll')
    Object.defineProperties(area, {
      scrollHeight: { value: 2000, configurable: true },
      clientHeight: { value: 500, configurable: true },
    })
    area.scrollTop = 750
    area.dispatchEvent(new Event('scroll'))
    await nextTick()
    expect($('.reader-progress-bar').style.width).toBe('50%')
    await open(message({ id: 12 }))
    await nextTick()
    expect($('.reader-progress-bar').style.width).toBe('0%')
    expect($('.reader-scroll').scrollTop).toBe(0)
  })
})

describe('readingProgress', () => {
  it.each([
    [0, 500, 500, 100],
    [0, 400, 500, 100],
    [0, 2000, 500, 4],
    [10, 2000, 500, 4],
    [750, 2000, 500, 50],
    [1500, 2000, 500, 100],
    [1600, 2000, 500, 100],
  ])('top %i of %i, %i visible: %i %%', (top, height, visible, percent) => {
    expect(readingProgress(top, height, visible)).toBe(percent)
  })
})
