import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeBridge } from '../fake_bridge.js'
import WechatLoginPanel from '../../src/login/WechatLoginPanel.vue'
import { click, flush, mount, text } from '../mount.js'

const TICKET = {
  ticket: 'wx1',
  purpose: 'login',
  expires_in: 300,
  qr_image_url: '/wechat/qr/wx1.svg',
  qr_page_url: 'http://svc/wechat/mock/wx1',
  mock: true,
}
const SESSION = { server_url: 'http://svc', logged_in: true, username: 'wx_1' }

let panel
let events
// The answers wechat_status gives, one per poll; the last repeats.
let statuses

function start(props = {}) {
  events = []
  panel = mount(WechatLoginPanel, {
    server: 'http://svc/',
    mock: false,
    onSuccess: (view, hasPassword) => events.push(['success', view, hasPassword]),
    onError: (message) => events.push(['error', message]),
    ...props,
  })
  return panel
}

const q = (css) => panel.el.querySelector(css)
const polls = () => fakeBridge.callsOf('wechat_status').length

beforeEach(() => {
  vi.useFakeTimers()
  fakeBridge.reset()
  fakeBridge.answer('create_wechat_ticket', TICKET)
  statuses = [{ status: 'pending' }]
  fakeBridge.answer('wechat_status', () => (statuses.length > 1 ? statuses.shift() : statuses[0]))
})
afterEach(() => {
  panel?.unmount()
  panel = null
  vi.useRealTimers()
})

describe('WechatLoginPanel', () => {
  it('shows the loading state until the ticket arrives', async () => {
    let answer
    fakeBridge.answer('create_wechat_ticket', () => new Promise((r) => (answer = r)))
    start()
    await flush()
    expect(text(q('.wechat-qr-fallback'))).toBe('加载中…')
    expect(text(q('.wechat-hint'))).toBe('正在获取二维码…')
    expect(q('.wechat-qr').classList.contains('dim')).toBe(true)
    answer(TICKET)
    await flush()
    expect(q('.wechat-qr').classList.contains('dim')).toBe(false)
    expect(text(q('.wechat-hint'))).toBe('请使用微信扫一扫')
  })

  // The media-address rule (format.js, tested there): a relative picture address is loaded from
  // the server with one slash between, an absolute or data: one as it is.
  it.each([
    ['http://svc/', '/wechat/qr/wx1.svg', 'http://svc/wechat/qr/wx1.svg'],
    ['http://127.0.0.1:8080', 'wechat/qr/t.svg', 'http://127.0.0.1:8080/wechat/qr/t.svg'],
    ['http://svc', 'https://cdn.example/q.png', 'https://cdn.example/q.png'],
    ['http://svc', 'data:image/svg+xml,%3Csvg%2F%3E', 'data:image/svg+xml,%3Csvg%2F%3E'],
  ])('server %s and picture %s load %s', async (server, url, expected) => {
    fakeBridge.answer('create_wechat_ticket', { ...TICKET, qr_image_url: url })
    start({ server })
    await flush()
    const img = q('.wechat-qr img')
    expect(img.getAttribute('src')).toBe(expected)
    expect(img.getAttribute('alt')).toBe('微信扫码登录')
  })

  it('a ticket without a picture offers the browser page instead', async () => {
    fakeBridge.answer('create_wechat_ticket', { ...TICKET, qr_image_url: null })
    start()
    await flush()
    expect(q('.wechat-qr img')).toBeNull()
    expect(text(q('.wechat-qr-fallback'))).toBe('二维码不可用')
    expect(text(q('.wechat-hint'))).toBe('二维码暂不可用，可在浏览器中打开扫码页')
    const open = [...panel.el.querySelectorAll('.wechat-actions button')].find((b) => text(b) === '在浏览器中打开')
    await click(open)
    expect(fakeBridge.callsOf('plugin:opener|open_url')).toEqual([
      { cmd: 'plugin:opener|open_url', args: { url: TICKET.qr_page_url } },
    ])
  })

  it('offers the simulated scan only when asked to', async () => {
    start({ mock: false })
    await flush()
    const labels = () => [...panel.el.querySelectorAll('.wechat-actions button')].map(text)
    expect(labels()).toEqual(['刷新二维码', '在浏览器中打开'])
    panel.unmount()
    start({ mock: true })
    await flush()
    expect(labels()).toEqual(['刷新二维码', '在浏览器中打开', '模拟扫码'])
  })

  it('polls every 2 s; a session ends polling and is handed on once', async () => {
    start()
    await flush()
    expect(polls()).toBe(0)
    await vi.advanceTimersByTimeAsync(2000)
    expect(polls()).toBe(1)
    expect(fakeBridge.callsOf('wechat_status')[0].args).toEqual({ ticket: 'wx1' })
    statuses = [{ status: 'scanning' }, { status: 'confirmed', session: SESSION, has_password: false }]
    await vi.advanceTimersByTimeAsync(2000)
    expect(text(q('.wechat-hint'))).toBe('已扫码，请在手机上确认登录')
    expect(q('.wechat-qr').classList.contains('dim')).toBe(false)
    await vi.advanceTimersByTimeAsync(2000)
    expect(events).toEqual([['success', SESSION, false]])
    await vi.advanceTimersByTimeAsync(10000)
    expect(polls()).toBe(3)
    expect(events).toHaveLength(1)
  })

  it.each([
    ['expired', null, '二维码已失效，请刷新'],
    ['cancelled', null, '二维码已失效，请刷新'],
    ['cancelled', '', '二维码已失效，请刷新'],
    ['failed', '登录被拒绝', '登录被拒绝'],
    ['expired', '二维码已过期', '二维码已过期'],
  ])('status %s with detail %j shows an expired code: %s', async (status, detail, hint) => {
    start()
    await flush()
    statuses = [{ status, detail }]
    await vi.advanceTimersByTimeAsync(2000)
    expect(text(q('.wechat-hint'))).toBe(hint)
    expect(q('.wechat-hint').classList.contains('danger')).toBe(true)
    expect(q('.wechat-qr').classList.contains('dim')).toBe(true)
    await vi.advanceTimersByTimeAsync(10000)
    expect(polls()).toBe(1)
  })

  it('ignores other statuses and failed polls, and keeps polling', async () => {
    start()
    await flush()
    let n = 0
    fakeBridge.answer('wechat_status', () => {
      n += 1
      if (n === 1) throw '网络连接失败'
      return { status: n === 2 ? 'weird' : 'pending' }
    })
    await vi.advanceTimersByTimeAsync(6000)
    expect(polls()).toBe(3)
    expect(text(q('.wechat-hint'))).toBe('请使用微信扫一扫')
    expect(events).toEqual([])
  })

  it('a failed ticket shows the error text in the panel and hands it on', async () => {
    fakeBridge.answer('create_wechat_ticket', () => {
      throw '微信登录未开启'
    })
    start()
    await flush()
    expect(text(q('.wechat-hint'))).toBe('微信登录未开启')
    expect(q('.wechat-hint').classList.contains('danger')).toBe(true)
    expect(text(q('.wechat-qr-fallback'))).toBe('二维码不可用')
    expect(events).toEqual([['error', '微信登录未开启']])
    await vi.advanceTimersByTimeAsync(10000)
    expect(polls()).toBe(0)
  })

  it('refresh takes a new ticket and restarts polling after an expiry', async () => {
    start()
    await flush()
    statuses = [{ status: 'expired' }]
    await vi.advanceTimersByTimeAsync(2000)
    fakeBridge.answer('create_wechat_ticket', { ...TICKET, ticket: 'wx2' })
    statuses = [{ status: 'pending' }]
    await click(q('.wechat-actions button'))
    expect(text(q('.wechat-hint'))).toBe('请使用微信扫一扫')
    await vi.advanceTimersByTimeAsync(2000)
    expect(fakeBridge.callsOf('wechat_status').at(-1).args).toEqual({ ticket: 'wx2' })
  })

  it('the simulated scan confirms the ticket; its failure is handed on', async () => {
    start({ mock: true })
    await flush()
    const mockButton = [...panel.el.querySelectorAll('.wechat-actions button')].at(-1)
    await click(mockButton)
    expect(fakeBridge.callsOf('wechat_mock_confirm')[0].args).toEqual({ ticket: 'wx1', nickname: null })
    fakeBridge.answer('wechat_mock_confirm', () => {
      throw '二维码已被使用'
    })
    await click(mockButton)
    expect(events).toEqual([['error', '二维码已被使用']])
  })

  it('stops polling when destroyed, also for a ticket that arrives afterwards', async () => {
    start()
    await flush()
    await vi.advanceTimersByTimeAsync(2000)
    panel.unmount()
    panel = null
    await vi.advanceTimersByTimeAsync(10000)
    expect(polls()).toBe(1)

    let answer
    fakeBridge.answer('create_wechat_ticket', () => new Promise((r) => (answer = r)))
    start()
    await flush()
    panel.unmount()
    panel = null
    answer(TICKET)
    await flush()
    await vi.advanceTimersByTimeAsync(10000)
    expect(polls()).toBe(1)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('a status answer for an old ticket does not touch the new one', async () => {
    start()
    await flush()
    let late
    fakeBridge.answer('wechat_status', () => new Promise((r) => (late = r)))
    await vi.advanceTimersByTimeAsync(2000)
    fakeBridge.answer('create_wechat_ticket', { ...TICKET, ticket: 'wx2' })
    await click(q('.wechat-actions button'))
    late({ status: 'expired' })
    await flush()
    expect(text(q('.wechat-hint'))).toBe('请使用微信扫一扫')
    expect(vi.getTimerCount()).toBe(1)
  })
})
