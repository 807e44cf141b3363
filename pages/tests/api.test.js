import { beforeEach, describe, expect, it } from 'vitest'
import { fakeBridge } from './fake_bridge.js'
import * as api from '../src/api.js'

const { commandApi } = api

beforeEach(() => fakeBridge.reset())

describe('commandApi', () => {
  // The native commands read these exact camelCase keys; a wrong key is a silent failure there.
  it.each([
    ['getSession', [], 'get_session', {}],
    ['setServer', ['https://s.example'], 'set_server', { server: 'https://s.example' }],
    [
      'login',
      ['https://s.example', 'ann', 'pw'],
      'login',
      { server: 'https://s.example', username: 'ann', password: 'pw' },
    ],
    ['messagesByIds', [[3, 4]], 'messages_by_ids', { ids: [3, 4] }],
    ['addLibrary', [7, 'saved'], 'add_library', { messageId: 7, kind: 'saved' }],
    ['removeLibrary', ['later', 7], 'remove_library', { kind: 'later', messageId: 7 }],
    ['setChannelOrder', [[2, 1]], 'set_channel_order', { order: [2, 1] }],
    ['setBubbleEnabled', [false], 'set_bubble_enabled', { enabled: false }],
    ['setCacheRetention', [30], 'set_cache_retention', { days: 30 }],
    ['setBubbleBadge', [0], 'set_bubble_badge', { count: 0 }],
    ['finishSplash', [], 'finish_splash', {}],
    ['quit', [], 'quit_app', {}],
    ['saveShareImage', [[1, 2], 'a.png'], 'save_share_image', { bytes: [1, 2], filename: 'a.png' }],
    ['updateProfile', ['Ann'], 'update_profile', { displayName: 'Ann' }],
    ['changePassword', ['old', 'new'], 'change_password', { oldPassword: 'old', newPassword: 'new' }],
    [
      'uploadAvatar',
      [[9], 'a.png', 'image/png'],
      'upload_avatar',
      { bytes: [9], filename: 'a.png', mime: 'image/png' },
    ],
    ['sendSms', ['13800000000', 'login'], 'send_sms', { phone: '13800000000', purpose: 'login' }],
    [
      'resetPassword',
      ['138', '1234', 'pw'],
      'reset_password',
      { phone: '138', smsCode: '1234', newPassword: 'pw' },
    ],
    ['bindPhone', ['138', '1234'], 'bind_phone', { phone: '138', smsCode: '1234' }],
    ['unbindWechat', ['pw'], 'unbind_wechat', { password: 'pw' }],
    ['wechatStatus', ['t1'], 'wechat_status', { ticket: 't1' }],
    ['wechatMockConfirm', ['t1'], 'wechat_mock_confirm', { ticket: 't1', nickname: null }],
    ['wechatMockConfirm', ['t1', 'Bo'], 'wechat_mock_confirm', { ticket: 't1', nickname: 'Bo' }],
  ])('%s sends %s', async (method, params, cmd, args) => {
    await commandApi[method](...params)
    expect(fakeBridge.calls).toEqual([{ cmd, args }])
  })

  it.each([
    ['history', 'fetch_history', { channel: 2, q: 'x', limit: 50, before: 99 }],
    ['localHistory', 'local_history', { channel: null, limit: 200 }],
    ['syncMenuState', 'sync_menu_state', { bubble: true, notify: true, muted: false }],
    ['showBubbleToast', 'show_bubble_toast', { id: 5, title: 't', channel: '', urgent: false }],
    ['register', 'register_account', { username: 'u', password: 'p', phone: '1', smsCode: '2', inviteCode: '' }],
  ])("%s sends the caller's object as the arguments", async (method, cmd, options) => {
    await commandApi[method](options)
    expect(fakeBridge.calls).toEqual([{ cmd, args: options }])
  })

  it('resolves with the answer and rejects with the error text unchanged', async () => {
    const view = { logged_in: false, server_url: 'https://s.example' }
    fakeBridge.answer('get_session', view)
    fakeBridge.answer('login', () => {
      throw '用户名或密码错误'
    })
    await expect(commandApi.getSession()).resolves.toBe(view)
    await expect(commandApi.login('s', 'u', 'p')).rejects.toBe('用户名或密码错误')
  })
})

describe('event wrappers', () => {
  it.each([
    ['onNewsEvent', 'news:event', { kind: 'message', id: 1 }, [{ kind: 'message', id: 1 }]],
    ['onStreamState', 'news:stream', { state: 'live' }, [{ state: 'live' }]],
    ['onOpenMessage', 'app:open-message', 12, [12]],
    ['onOpenAccount', 'app:open-account', null, []],
    ['onAppLogout', 'app:logout', null, []],
    ['onToggleBubble', 'app:toggle-bubble', null, []],
    ['onToggleNotify', 'app:toggle-notify', null, []],
    ['onToggleSound', 'app:toggle-sound', null, []],
  ])('%s listens to %s', async (wrapper, event, payload, expectedArgs) => {
    const received = []
    const unlisten = await api[wrapper]((...args) => received.push(args))
    fakeBridge.emit(event, payload)
    expect(received).toEqual([expectedArgs])

    unlisten()
    fakeBridge.emit(event, payload)
    expect(received).toHaveLength(1)
  })
})

describe('openExternal', () => {
  it('opens through the link opener and passes its refusal on', async () => {
    fakeBridge.answer('plugin:opener|open_url', ({ url }) => {
      if (url.startsWith('file:')) throw `Not allowed to open url ${url}`
      return null
    })
    await api.openExternal('https://a.example')
    await expect(api.openExternal('file:///etc/passwd')).rejects.toBe('Not allowed to open url file:///etc/passwd')
    expect(fakeBridge.callsOf('plugin:opener|open_url').map((c) => c.args)).toEqual([
      { url: 'https://a.example' },
      { url: 'file:///etc/passwd' },
    ])
  })
})
