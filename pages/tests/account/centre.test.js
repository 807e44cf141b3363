import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeBridge } from '../fake_bridge.js'
import { deferred } from '../feed/pump.js'
import { order, resetStore, session, toasts } from './store_mock.js'
import { createAccountCentre } from '../../src/account/centre.js'
import { cacheError } from '../../src/feed/cache_health.js'

vi.mock('../../src/feed/store.js', () => import('./store_mock.js'))
vi.mock('../../src/stores/session.js', () => import('./store_mock.js'))
vi.mock('../../src/stores/ui.js', () => import('./store_mock.js'))

const PROFILE = {
  username: 'demo',
  display_name: '演示',
  avatar_url: null,
  role: 'reader',
  phone: null,
  phone_verified: false,
  vip_status: 'none',
  vip_days_left: null,
  vip_expires_at: null,
  has_password: true,
  wechat_bound: false,
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

let centre

async function loaded(profile = PROFILE) {
  fakeBridge.answer('get_me', profile)
  centre = createAccountCentre()
  await centre.loadProfile()
  fakeBridge.reset()
  return centre
}

beforeEach(() => {
  fakeBridge.reset()
  resetStore()
})

afterEach(() => {
  centre?.dispose()
  vi.useRealTimers()
})

describe('profile', () => {
  it('adopts the profile into the session so the header follows at once', async () => {
    session.value = {
      server_url: 'http://s',
      logged_in: true,
      username: 'demo',
      display_name: null,
      avatar_url: null,
      role: 'reader',
    }
    await loaded({ ...PROFILE, display_name: '新名', avatar_url: '/avatars/1.png', role: 'publisher' })
    expect(session.value).toEqual({
      server_url: 'http://s',
      logged_in: true,
      username: 'demo',
      display_name: '新名',
      avatar_url: '/avatars/1.png',
      role: 'publisher',
    })
    expect(centre.state.nameInput).toBe('新名')
    expect(centre.state.loading).toBe(false)
  })

  it('keeps the error text when get_me fails', async () => {
    fakeBridge.answer('get_me', () => {
      throw '网络连接失败'
    })
    centre = createAccountCentre()
    await centre.loadProfile()
    expect(centre.state).toMatchObject({ loading: false, loadError: '网络连接失败', profile: null })
  })

  it.each([
    ['  新名字  ', '新名字'],
    ['   ', null],
  ])('saves the display name %j as %j', async (input, sent) => {
    await loaded()
    fakeBridge.answer('update_profile', ({ displayName }) => ({ ...PROFILE, display_name: displayName }))
    centre.state.nameInput = input
    await centre.saveProfile()
    expect(fakeBridge.callsOf('update_profile')).toEqual([{ cmd: 'update_profile', args: { displayName: sent } }])
    expect(toasts.value).toEqual(['资料已保存'])
    expect(centre.state.nameInput).toBe(sent ?? '')
  })

  it('reports a failed save in a toast and ignores a second press meanwhile', async () => {
    await loaded()
    const answer = deferred()
    fakeBridge.answer('update_profile', () => answer.promise)
    const first = centre.saveProfile()
    await centre.saveProfile()
    answer.reject('昵称不能超过 32 个字符')
    await first
    expect(fakeBridge.callsOf('update_profile')).toHaveLength(1)
    expect(toasts.value).toEqual(['保存失败：昵称不能超过 32 个字符'])
    expect(centre.state.savingProfile).toBe(false)
  })
})

describe('avatar', () => {
  const picker = (file) => ({ files: file ? [file] : [], value: 'C:\\fakepath\\x' })
  const fileOf = (size, type, name = 'a.png') => new File([new Uint8Array(size)], name, { type })

  it.each([
    ['exactly 4 MB', 4194304, 'image/png', null],
    ['one byte over 4 MB', 4194305, 'image/png', '头像不能超过 4MB'],
    ['a type the picker does not list', 10, 'image/svg+xml', '头像仅支持 JPG / PNG / GIF / WebP 图片'],
    ['a file without a type', 10, '', '头像仅支持 JPG / PNG / GIF / WebP 图片'],
    ['webp', 10, 'image/webp', null],
  ])('%s', async (_name, size, type, refusal) => {
    await loaded()
    fakeBridge.answer('upload_avatar', { ...PROFILE, avatar_url: '/avatars/1.png' })
    const input = picker(fileOf(size, type))
    await centre.onAvatarChosen(input)
    expect(input.value).toBe('')
    if (refusal) {
      expect(fakeBridge.callsOf('upload_avatar')).toEqual([])
      expect(toasts.value).toEqual([refusal])
    } else {
      const [call] = fakeBridge.callsOf('upload_avatar')
      expect(call.args.filename).toBe('a.png')
      expect(call.args.mime).toBe(type)
      expect(call.args.bytes).toHaveLength(size)
      expect(toasts.value).toEqual(['头像已更新'])
      expect(centre.state.profile.avatar_url).toBe('/avatars/1.png')
    }
  })

  it('sends the bytes unchanged', async () => {
    await loaded()
    const bytes = new Uint8Array([137, 80, 78, 71, 0, 255])
    await centre.onAvatarChosen(picker(new File([bytes], 'p.png', { type: 'image/png' })))
    // The bridge writes the picked file's bytes as a plain list.
    expect(fakeBridge.callsOf('upload_avatar')[0].args.bytes).toEqual(Array.from(bytes))
  })

  it('does nothing without a file or while an upload runs, and reports a failure', async () => {
    await loaded()
    await centre.onAvatarChosen(picker(null))
    const answer = deferred()
    fakeBridge.answer('upload_avatar', () => answer.promise)
    const first = centre.onAvatarChosen(picker(fileOf(3, 'image/gif', 'a.gif')))
    await flush()
    await centre.onAvatarChosen(picker(fileOf(3, 'image/gif', 'b.gif')))
    answer.reject('仅支持 PNG、JPEG、GIF 或 WebP 图片')
    await first
    expect(fakeBridge.callsOf('upload_avatar')).toHaveLength(1)
    expect(toasts.value).toEqual(['头像上传失败：仅支持 PNG、JPEG、GIF 或 WebP 图片'])
  })
})

describe('password change', () => {
  it('stops at the first failing check and sends nothing', async () => {
    await loaded()
    Object.assign(centre.state, { currentPassword: '', newPassword: '123', confirmPassword: '1' })
    await centre.submitPasswordChange()
    expect(centre.state.passwordError).toBe('请输入当前密码')
    expect(fakeBridge.callsOf('change_password')).toEqual([])
  })

  it('sends the passwords as typed, empties the form and loads the profile again', async () => {
    await loaded()
    fakeBridge.answer('get_me', PROFILE)
    Object.assign(centre.state, {
      currentPassword: ' old ',
      newPassword: ' new-pass ',
      confirmPassword: ' new-pass ',
      passwordError: 'stale',
    })
    await centre.submitPasswordChange()
    expect(fakeBridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['change_password', { oldPassword: ' old ', newPassword: ' new-pass ' }],
      ['get_me', {}],
    ])
    expect(centre.state).toMatchObject({
      currentPassword: '',
      newPassword: '',
      confirmPassword: '',
      passwordError: '',
      savingPassword: false,
    })
    expect(toasts.value).toEqual(['密码已更新'])
  })

  it('sends oldPassword null for an account without a password', async () => {
    await loaded({ ...PROFILE, has_password: false })
    Object.assign(centre.state, { newPassword: 'new-pass', confirmPassword: 'new-pass' })
    await centre.submitPasswordChange()
    expect(fakeBridge.callsOf('change_password')[0].args).toEqual({ oldPassword: null, newPassword: 'new-pass' })
  })

  it('puts the command error into the form', async () => {
    await loaded()
    fakeBridge.answer('change_password', () => {
      throw '原密码错误'
    })
    Object.assign(centre.state, { currentPassword: 'x', newPassword: 'new-pass', confirmPassword: 'new-pass' })
    await centre.submitPasswordChange()
    expect(centre.state.passwordError).toBe('原密码错误')
    expect(centre.state.newPassword).toBe('new-pass')
    expect(fakeBridge.callsOf('get_me')).toEqual([])
  })

  it('does nothing before a profile is loaded', async () => {
    centre = createAccountCentre()
    Object.assign(centre.state, { newPassword: 'new-pass', confirmPassword: 'new-pass' })
    await centre.submitPasswordChange()
    expect(fakeBridge.calls).toEqual([])
  })
})

describe('phone binding', () => {
  const BOUND = { ...PROFILE, phone: '13812345678', phone_verified: true }

  it('sends a code for the trimmed number and counts down from resend_seconds', async () => {
    vi.useFakeTimers()
    await loaded()
    fakeBridge.answer('send_sms', { sent: true, resend_seconds: 3, detail: null })
    centre.state.phoneInput = ' 13812345678 '
    await centre.sendBindCode()
    expect(fakeBridge.callsOf('send_sms')[0].args).toEqual({ phone: '13812345678', purpose: 'bind' })
    expect(centre.state).toMatchObject({ phoneInfo: '验证码已发送', countdown: 3 })
    await centre.sendBindCode() // no second code during the countdown
    expect(fakeBridge.callsOf('send_sms')).toHaveLength(1)
    vi.advanceTimersByTime(1000)
    expect(centre.state.countdown).toBe(2)
    vi.advanceTimersByTime(5000)
    expect(centre.state.countdown).toBe(0)
    expect(vi.getTimerCount()).toBe(0)
  })

  it.each([
    [{ sent: true, resend_seconds: 0 }, 60],
    [{ sent: true }, 60],
  ])('a send answer %j counts down from %i', async (answer, seconds) => {
    vi.useFakeTimers()
    await loaded()
    fakeBridge.answer('send_sms', answer)
    centre.state.phoneInput = '13812345678'
    await centre.sendBindCode()
    expect(centre.state.countdown).toBe(seconds)
  })

  it.each([
    [{ sent: false, detail: null }, '短信服务尚未启用'],
    [{ sent: false, detail: '短信额度已用完' }, '短信额度已用完'],
  ])('an unsent code %j leaves the button usable with %s', async (answer, info) => {
    await loaded()
    fakeBridge.answer('send_sms', answer)
    centre.state.phoneInput = '13812345678'
    await centre.sendBindCode()
    expect(centre.state).toMatchObject({ phoneInfo: info, countdown: 0, sendingCode: false })
  })

  it('refuses a bad number before sending and shows a send failure', async () => {
    await loaded()
    centre.state.phoneInput = '12812345678'
    await centre.sendBindCode()
    expect(centre.state.phoneError).toBe('请填写正确的 11 位手机号')
    expect(fakeBridge.calls).toEqual([])
    fakeBridge.answer('send_sms', () => {
      throw '该手机号已被其他账号绑定'
    })
    centre.state.phoneInput = '13812345678'
    await centre.sendBindCode()
    expect(centre.state).toMatchObject({ phoneError: '该手机号已被其他账号绑定', phoneInfo: '' })
  })

  it.each([
    ['bad phone', '1381234567', '123456', '请填写正确的 11 位手机号'],
    ['three-digit code', '13812345678', '123', '请填写短信验证码'],
  ])('checks before binding: %s', async (_name, phone, code, error) => {
    await loaded()
    Object.assign(centre.state, { phoneInput: phone, codeInput: code, phoneInfo: 'old' })
    await centre.submitPhoneBind()
    expect(centre.state).toMatchObject({ phoneError: error, phoneInfo: '' })
    expect(fakeBridge.calls).toEqual([])
  })

  it.each([
    ['a first number', PROFILE, '手机号已绑定'],
    ['a new number', BOUND, '手机号已更换'],
  ])('binds %s and says %s', async (_name, before, text) => {
    await loaded(before)
    centre.changePhone()
    fakeBridge.answer('bind_phone', ({ phone }) => ({ ...PROFILE, phone, phone_verified: true }))
    Object.assign(centre.state, { phoneInput: ' 13900001111', codeInput: '12345678 ' })
    await centre.submitPhoneBind()
    expect(fakeBridge.callsOf('bind_phone')[0].args).toEqual({ phone: '13900001111', smsCode: '12345678' })
    expect(centre.state).toMatchObject({
      phoneInput: '',
      codeInput: '',
      phoneMode: 'view',
      phoneInfo: text,
      phoneError: '',
    })
    expect(centre.state.profile.phone).toBe('13900001111')
    expect(toasts.value).toEqual([text])
  })

  it('keeps the form and shows the error when binding fails', async () => {
    await loaded()
    fakeBridge.answer('bind_phone', () => {
      throw '验证码错误或已过期'
    })
    Object.assign(centre.state, { phoneInput: '13812345678', codeInput: '000000' })
    await centre.submitPhoneBind()
    expect(centre.state).toMatchObject({ phoneError: '验证码错误或已过期', codeInput: '000000', binding: false })
  })

  it('changing and cancelling the number', async () => {
    await loaded(BOUND)
    centre.state.phoneError = 'x'
    centre.changePhone()
    expect(centre.state).toMatchObject({ phoneMode: 'change', phoneError: '' })
    Object.assign(centre.state, { phoneInput: '1', codeInput: '2', phoneInfo: 'i' })
    centre.cancelPhoneChange()
    expect(centre.state).toMatchObject({
      phoneMode: 'view',
      phoneInput: '',
      codeInput: '',
      phoneInfo: '',
      phoneError: '',
    })
  })
})

describe('unbinding', () => {
  const BOTH = { ...PROFILE, phone: '13812345678', phone_verified: true, wechat_bound: true }

  it.each([
    ['phone', 'unbind_phone', true, 'pw', 'pw', '手机号已解绑'],
    ['phone', 'unbind_phone', true, '', '', '手机号已解绑'],
    ['wechat', 'unbind_wechat', false, 'typed', null, '微信已解绑'],
  ])('%s with has_password %s', async (target, cmd, hasPassword, typed, sent, toast) => {
    await loaded({ ...BOTH, has_password: hasPassword })
    fakeBridge.answer(cmd, { ...PROFILE })
    centre.openUnbind(target)
    centre.state.unbindPassword = typed
    await centre.confirmUnbind()
    expect(fakeBridge.calls).toEqual([{ cmd, args: { password: sent } }])
    expect(centre.state).toMatchObject({ unbindTarget: null, unbindPassword: '', unbinding: false })
    expect(centre.state.profile.wechat_bound).toBe(false)
    expect(toasts.value).toEqual([toast])
  })

  it('keeps the confirmation open with the error', async () => {
    await loaded(BOTH)
    fakeBridge.answer('unbind_phone', () => {
      throw '密码错误'
    })
    centre.openUnbind('phone')
    centre.state.unbindPassword = 'bad'
    await centre.confirmUnbind()
    expect(centre.state).toMatchObject({ unbindTarget: 'phone', unbindError: '密码错误' })
    centre.cancelUnbind()
    expect(centre.state).toMatchObject({ unbindTarget: null, unbindError: '', unbindPassword: '' })
  })
})

describe('WeChat binding', () => {
  const TICKET = { ticket: 't-1', qr_image_url: '/wechat/qr/t-1.svg', qr_page_url: 'http://s/m/t-1' }

  async function started(ticket = TICKET) {
    vi.useFakeTimers()
    await loaded()
    fakeBridge.answer('wechat_config', { enabled: true, mock: true })
    await centre.loadWechatConfig()
    fakeBridge.answer('create_wechat_bind_ticket', ticket)
    await centre.startWechatBind()
  }

  it('polls every two seconds until confirmed, then shows the bound profile', async () => {
    await started()
    expect(centre.state).toMatchObject({
      bindTicket: 't-1',
      bindState: 'pending',
      qrImageUrl: '/wechat/qr/t-1.svg',
      qrPageUrl: 'http://s/m/t-1',
      bindDetail: '',
    })
    const statuses = ['pending', 'scanning', 'confirmed']
    fakeBridge.answer('wechat_status', () => ({ status: statuses.shift(), detail: null }))
    fakeBridge.answer('get_me', { ...PROFILE, wechat_bound: true })
    await vi.advanceTimersByTimeAsync(2000)
    expect(centre.state.bindState).toBe('pending')
    await vi.advanceTimersByTimeAsync(2000)
    expect(centre.state.bindState).toBe('scanning')
    await vi.advanceTimersByTimeAsync(2000)
    expect(centre.state).toMatchObject({ bindState: 'idle', bindTicket: '', qrImageUrl: '' })
    expect(centre.state.profile.wechat_bound).toBe(true)
    expect(toasts.value).toEqual(['微信已绑定'])
    expect(fakeBridge.callsOf('wechat_status').map((c) => c.args)).toEqual([
      { ticket: 't-1' },
      { ticket: 't-1' },
      { ticket: 't-1' },
    ])
    expect(vi.getTimerCount()).toBe(0)
  })

  it.each([
    [{ status: 'cancelled', detail: null }, '二维码已失效，请刷新'],
    [{ status: 'expired', detail: '二维码已过期' }, '二维码已过期'],
    [{ status: 'failed' }, '二维码已失效，请刷新'],
  ])('a poll answer %j stops polling in state expired', async (answer, detail) => {
    await started()
    fakeBridge.answer('wechat_status', answer)
    await vi.advanceTimersByTimeAsync(2000)
    expect(centre.state).toMatchObject({ bindState: 'expired', bindDetail: detail })
    expect(vi.getTimerCount()).toBe(0)
  })

  it('ignores a failed poll and asks again', async () => {
    await started()
    fakeBridge.answer('wechat_status', () => {
      throw '网络错误'
    })
    await vi.advanceTimersByTimeAsync(4000)
    expect(fakeBridge.callsOf('wechat_status')).toHaveLength(2)
    expect(centre.state.bindState).toBe('pending')
  })

  it('a ticket without a picture says so', async () => {
    await started({ ticket: 't-2', qr_image_url: null, qr_page_url: 'http://s/m/t-2' })
    expect(centre.state).toMatchObject({ qrImageUrl: '', bindDetail: '二维码暂不可用，可在浏览器中打开扫码页' })
  })

  it('a failed first ticket leaves no panel; a failed refresh keeps the old ticket', async () => {
    vi.useFakeTimers()
    await loaded()
    fakeBridge.answer('create_wechat_bind_ticket', () => {
      throw '微信登录未开启'
    })
    await centre.startWechatBind()
    expect(centre.state).toMatchObject({ bindTicket: '', bindState: 'failed', bindDetail: '微信登录未开启' })

    fakeBridge.answer('create_wechat_bind_ticket', TICKET)
    await centre.startWechatBind()
    fakeBridge.answer('create_wechat_bind_ticket', () => {
      throw '当前账号已绑定微信'
    })
    await centre.startWechatBind()
    expect(centre.state).toMatchObject({
      bindTicket: 't-1',
      bindState: 'failed',
      bindDetail: '当前账号已绑定微信',
    })
    expect(vi.getTimerCount()).toBe(0)
  })

  it('the mock scan confirms the ticket and shows its failure in the panel', async () => {
    await started()
    await centre.simulateWechatScan()
    expect(fakeBridge.callsOf('wechat_mock_confirm')[0].args).toEqual({ ticket: 't-1', nickname: null })
    fakeBridge.answer('wechat_mock_confirm', () => {
      throw '二维码已被使用'
    })
    await centre.simulateWechatScan()
    expect(centre.state.bindDetail).toBe('二维码已被使用')
  })

  it('asks for the configuration once; a failure counts as disabled', async () => {
    await loaded()
    fakeBridge.answer('wechat_config', () => {
      throw 'offline'
    })
    await centre.loadWechatConfig()
    await centre.loadWechatConfig()
    expect(centre.state.wechatConfig).toEqual({ enabled: false, mock: false })
    expect(fakeBridge.callsOf('wechat_config')).toHaveLength(1)
  })

  // Ticket requests answered in this order, each by its own deferred answer.
  function ticketsAnsweredBy(...answers) {
    fakeBridge.answer('create_wechat_bind_ticket', () => answers.shift().promise)
  }

  // A poll goes out; the user leaves (`leave`) before its answer comes back.
  async function statusAnsweredAfter(leave, answer) {
    const status = deferred()
    fakeBridge.answer('wechat_status', () => status.promise)
    await vi.advanceTimersByTimeAsync(2000)
    leave()
    status.resolve(answer)
    await vi.advanceTimersByTimeAsync(0)
  }

  // Answers that come back after the user moved on. Each case ends with the panel closed: no
  // ticket, no timer, and a later bind polls once per tick with its own ticket.
  it.each([
    ...[
      ['in turn', [0, 1]],
      ['the other way round', [1, 0]],
    ].map(([how, order]) => [
      `two refreshes answered ${how}, then cancel`,
      async () => {
        const answers = [deferred(), deferred()]
        ticketsAnsweredBy(...answers)
        const refreshes = [centre.startWechatBind(), centre.startWechatBind()]
        for (const i of order) answers[i].resolve({ ...TICKET, ticket: `t-${i + 2}` })
        await Promise.all(refreshes)
        // The later refresh's ticket is the one shown.
        expect(centre.state).toMatchObject({ bindTicket: 't-3', bindState: 'pending' })
        centre.cancelWechatBind()
      },
    ]),
    [
      'cancel while a refresh is on its way',
      async () => {
        const ticket = deferred()
        ticketsAnsweredBy(ticket)
        const refresh = centre.startWechatBind()
        centre.cancelWechatBind()
        ticket.resolve({ ...TICKET, ticket: 't-2' })
        await refresh
      },
    ],
    [
      'cancel while a status answer is on its way',
      () => statusAnsweredAfter(() => centre.cancelWechatBind(), { status: 'scanning' }),
    ],
  ])('%s', async (_name, run) => {
    await started()
    await run()
    expect(centre.state).toMatchObject({ bindState: 'idle', bindTicket: '', qrImageUrl: '', bindDetail: '' })
    expect(vi.getTimerCount()).toBe(0)

    fakeBridge.answer('create_wechat_bind_ticket', { ...TICKET, ticket: 't-9' })
    fakeBridge.answer('wechat_status', { status: 'pending' })
    await centre.startWechatBind()
    const before = fakeBridge.callsOf('wechat_status').length
    await vi.advanceTimersByTimeAsync(2000)
    expect(
      fakeBridge
        .callsOf('wechat_status')
        .slice(before)
        .map((c) => c.args),
    ).toEqual([{ ticket: 't-9' }])
  })

  it('a status answer that comes back after the dialog closed changes nothing', async () => {
    await started()
    await statusAnsweredAfter(() => centre.dispose(), { status: 'confirmed' })
    expect(fakeBridge.callsOf('get_me')).toEqual([])
    expect(toasts.value).toEqual([])
    expect(centre.state).toMatchObject({ bindTicket: 't-1', bindState: 'pending' })
    expect(vi.getTimerCount()).toBe(0)
  })

  it('closing the dialog stops both timers, also for answers still on their way', async () => {
    await started()
    fakeBridge.answer('send_sms', { sent: true, resend_seconds: 60 })
    centre.state.phoneInput = '13812345678'
    await centre.sendBindCode()
    expect(vi.getTimerCount()).toBe(2)
    const ticket = deferred()
    fakeBridge.answer('create_wechat_bind_ticket', () => ticket.promise)
    const refresh = centre.startWechatBind()
    centre.dispose()
    ticket.resolve(TICKET)
    await refresh
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('cache', () => {
  const INFO = { count: 12, latest_id: 40, path: '/c/news_demo.db', size_mb: 0.5, retention_days: 90 }

  it.each([
    [0, '已改为永久保留本地缓存'],
    [7, '已保留最近 7 天的缓存'],
  ])('retention %i', async (days, toast) => {
    centre = createAccountCentre()
    fakeBridge.answer('set_cache_retention', ({ days: d }) => ({ ...INFO, retention_days: d }))
    await centre.setRetention(days)
    expect(centre.state.cacheInfo.retention_days).toBe(days)
    expect(toasts.value).toEqual([toast])
  })

  it('clears, then reloads the feed and the facts before saying how many went', async () => {
    centre = createAccountCentre()
    fakeBridge.answer('clear_cache', 12)
    fakeBridge.answer('cache_info', () => {
      order.push('cache_info')
      return { ...INFO, count: 0 }
    })
    await centre.clearLocalCache()
    expect(order).toEqual(['reloadFeed', 'cache_info', 'toast:已清空 12 条本地缓存'])
    expect(centre.state.cacheInfo.count).toBe(0)
    expect(centre.state.cacheBusy).toBe(false)
  })

  it.each([
    ['set_cache_retention', (c) => c.setRetention(30), '设置失败：磁盘已满'],
    ['clear_cache', (c) => c.clearLocalCache(), '清空失败：磁盘已满'],
    ['cache_info', (c) => c.loadCacheInfo(), '读取缓存信息失败：磁盘已满'],
  ])('a failing %s shows a toast', async (cmd, act, toast) => {
    centre = createAccountCentre()
    fakeBridge.answer(cmd, () => {
      throw '磁盘已满'
    })
    await act(centre)
    expect(toasts.value).toEqual([toast])
  })

  it('retention and clearing share one busy flag', async () => {
    centre = createAccountCentre()
    const answer = deferred()
    fakeBridge.answer('set_cache_retention', () => answer.promise)
    const first = centre.setRetention(7)
    await centre.clearLocalCache()
    await centre.setRetention(30)
    answer.resolve(INFO)
    await first
    expect(fakeBridge.calls.map((c) => c.cmd)).toEqual(['set_cache_retention'])
  })

  it.each([
    ['load', (c) => c.loadCacheInfo(), 'cache_info'],
    ['retention', (c) => c.setRetention(7), 'set_cache_retention'],
  ])('the %s answer decides the cache error line: set by its error, cleared without one', async (_, act, cmd) => {
    centre = createAccountCentre()
    fakeBridge.answer(cmd, { ...INFO, error: 'attempt to write a readonly database' })
    await act(centre)
    expect(cacheError.value).toBe('attempt to write a readonly database')
    fakeBridge.answer(cmd, INFO)
    await act(centre)
    expect(cacheError.value).toBe('')
  })

  it('switching to a tab loads what it needs', async () => {
    centre = createAccountCentre()
    centre.selectTab('cache')
    centre.selectTab('bind')
    centre.selectTab('bind')
    centre.selectTab('profile')
    await flush()
    expect(fakeBridge.calls.map((c) => c.cmd)).toEqual(['cache_info', 'wechat_config'])
  })
})
