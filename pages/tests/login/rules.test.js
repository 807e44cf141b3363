import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { isMobileNumber, registrationError, resetError } from '../../src/login/validation.js'
import { withRetry } from '../../src/login/retry.js'
import { useCountdown } from '../../src/login/countdown.js'

describe('isMobileNumber', () => {
  it.each([
    ['13800138000', true],
    [' 13800138000', true], // ends are trimmed
    ['19912345678', true],
    ['10012345678', false], // second digit 0, 1, 2
    ['11012345678', false],
    ['12012345678', false],
    ['1380013800', false], // 10 digits
    ['138001380001', false], // 12 digits
    ['23800138000', false],
    ['1380013800a', false],
    ['138 0013 8000', false],
    ['', false],
  ])('%j -> %s', (text, ok) => {
    expect(isMobileNumber(text)).toBe(ok)
  })
})

describe('registration checks', () => {
  const good = {
    phone: '13800138000',
    code: '123456',
    username: 'ann_b-2',
    password: '12345678',
    confirm: '12345678',
    agreed: true,
  }
  // Each row breaks one thing; earlier checks win over later ones. The field is the one the error
  // line is tied to.
  it.each([
    ['all good', {}, true, '', null],
    ['bad phone', { phone: '12800138000' }, true, '请填写正确的 11 位手机号', 'phone'],
    ['bad phone wins over bad name', { phone: '1', username: 'x' }, true, '请填写正确的 11 位手机号', 'phone'],
    ['code missing', { code: '' }, true, '请填写短信验证码', 'code'],
    ['code of 3 digits', { code: '123' }, true, '请填写短信验证码', 'code'],
    ['code of 9 digits', { code: '123456789' }, true, '请填写短信验证码', 'code'],
    ['code with a letter', { code: '12a4' }, true, '请填写短信验证码', 'code'],
    ['code with spaces around', { code: ' 1234 ' }, true, '', null],
    ['no code needed', { code: '' }, false, '', null],
    ['name of one character', { username: 'a' }, true, '用户名需为 2-64 个字符', 'username'],
    ['name of 65 characters', { username: 'a'.repeat(65) }, true, '用户名需为 2-64 个字符', 'username'],
    ['name of 64 characters', { username: 'a'.repeat(64) }, true, '', null],
    [
      'name with a space inside',
      { username: 'an n' },
      true,
      '用户名只能包含字母、数字、下划线和短横线',
      'username',
    ],
    ['name in Chinese', { username: '张三' }, true, '用户名只能包含字母、数字、下划线和短横线', 'username'],
    ['password of 7', { password: '1234567', confirm: '1234567' }, true, '密码至少 8 位', 'password'],
    ['password of 7 plus a space', { password: '1234567 ', confirm: '1234567 ' }, true, '', null],
    ['confirmation differs', { confirm: '12345679' }, true, '两次输入的密码不一致', 'confirm'],
    ['not agreed', { agreed: false }, true, '请先阅读并同意用户协议与隐私政策', 'agreed'],
  ])('%s', (_name, change, smsRequired, text, field) => {
    expect(registrationError({ ...good, ...change }, smsRequired)).toEqual(field ? { text, field } : null)
  })
})

describe('reset checks', () => {
  const good = { phone: '13800138000', code: '1234', password: '123456', confirm: '123456' }
  it.each([
    ['a password of 6 passes', {}, '', null],
    ['bad phone', { phone: '1380013800' }, '请填写正确的 11 位手机号', 'phone'],
    ['bad code', { code: '12' }, '请填写短信验证码', 'code'],
    ['password of 5', { password: '12345', confirm: '12345' }, '新密码至少 6 位', 'password'],
    ['confirmation differs', { confirm: '1234567' }, '两次输入的新密码不一致', 'confirm'],
  ])('%s', (_name, change, text, field) => {
    expect(resetError({ ...good, ...change })).toEqual(field ? { text, field } : null)
  })
})

describe('withRetry', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  // Attempts at 0, 800 and 800 + 1600 ms.
  it('waits 800 ms, then 1,600 ms, and answers the third attempt', async () => {
    const times = []
    const call = vi.fn(async () => {
      times.push(Date.now())
      if (times.length < 3) throw 'offline'
      return 'ok'
    })
    const t0 = Date.now()
    const result = withRetry(call)
    await vi.advanceTimersByTimeAsync(799)
    expect(call).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(call).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(1599)
    expect(call).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(1)
    await expect(result).resolves.toBe('ok')
    expect(times.map((t) => t - t0)).toEqual([0, 800, 2400])
  })

  it('rejects with the third failure after three attempts', async () => {
    let n = 0
    const call = vi.fn(async () => {
      n += 1
      throw `failure ${n}`
    })
    const result = withRetry(call)
    const settled = expect(result).rejects.toBe('failure 3')
    await vi.advanceTimersByTimeAsync(10000)
    await settled
    expect(call).toHaveBeenCalledTimes(3)
  })

  it('does not wait when the first attempt answers', async () => {
    const call = vi.fn(async () => 7)
    await expect(withRetry(call)).resolves.toBe(7)
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('countdown', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('counts down once a second and stops at 0', () => {
    const { countdown, startCountdown } = useCountdown()
    startCountdown(3)
    expect(countdown.value).toBe(3)
    vi.advanceTimersByTime(999)
    expect(countdown.value).toBe(3)
    vi.advanceTimersByTime(1)
    expect(countdown.value).toBe(2)
    vi.advanceTimersByTime(2000)
    expect(countdown.value).toBe(0)
    expect(vi.getTimerCount()).toBe(0)
  })

  it.each([
    [0, 1],
    [-5, 1],
    [1, 1],
  ])('starting with %s counts from %s', (n, shown) => {
    const { countdown, startCountdown } = useCountdown()
    startCountdown(n)
    expect(countdown.value).toBe(shown)
    vi.advanceTimersByTime(1000)
    expect(countdown.value).toBe(0)
  })

  it('a new start replaces the running one; stop clears it', () => {
    const { countdown, startCountdown, stopCountdown } = useCountdown()
    startCountdown(5)
    vi.advanceTimersByTime(2000)
    startCountdown(10)
    expect(countdown.value).toBe(10)
    expect(vi.getTimerCount()).toBe(1)
    stopCountdown()
    expect(countdown.value).toBe(0)
    expect(vi.getTimerCount()).toBe(0)
  })
})
