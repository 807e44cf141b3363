import { describe, expect, it } from 'vitest'
import {
  bindHint,
  displayName,
  expiryDate,
  initialOf,
  isValidCode,
  isValidPhone,
  maskPhone,
  membershipClass,
  membershipText,
  passwordError,
  phoneBound,
  retentionToast,
  roleLabel,
} from '../../src/account/rules.js'

describe('membership', () => {
  it.each([
    [{ vip_status: 'active', vip_days_left: 12 }, '会员有效 · 剩 12 天', 'active'],
    [{ vip_status: 'active', vip_days_left: null }, '会员有效 · 剩 0 天', 'active'],
    [{ vip_status: 'active' }, '会员有效 · 剩 0 天', 'active'],
    [{ vip_status: 'expired', vip_days_left: 3 }, '会员已过期', 'expired'],
    [{ vip_status: 'trial' }, '未开通会员', 'trial'],
    [{ vip_status: 'none' }, '未开通会员', 'none'],
    [{}, '未开通会员', 'none'],
  ])('%j shows %s with chip class %s', (profile, text, chip) => {
    expect(membershipText(profile)).toBe(text)
    expect(membershipClass(profile)).toBe(chip)
  })

  it.each([
    [{ vip_status: 'expired', vip_expires_at: '2024-03-09T10:00:00Z' }, '2024-03-09'],
    [{ vip_status: 'none', vip_expires_at: '2030-01-01' }, '2030-01-01'],
    [{ vip_status: 'active', vip_expires_at: null }, ''],
    [{}, ''],
  ])('expiry of %j is %j', (profile, date) => {
    expect(expiryDate(profile)).toBe(date)
  })

  it.each([
    ['publisher', '发布者'],
    ['admin', '只读读者'],
    ['reader', '只读读者'],
    [undefined, '只读读者'],
  ])('role %s reads %s', (role, label) => {
    expect(roleLabel({ role }, null)).toBe(label)
  })

  it('takes the role from the session when the profile has none', () => {
    expect(roleLabel(null, { role: 'publisher' })).toBe('发布者')
  })
})

describe('identity', () => {
  it.each([
    [{ display_name: '小安', username: 'ann' }, { username: 's' }, '小安'],
    [{ display_name: null, username: 'ann' }, { username: 's' }, 'ann'],
    [{ display_name: '', username: '' }, { username: 's' }, 's'],
    [null, null, '未登录'],
  ])('name of %j / %j is %s', (profile, session, name) => {
    expect(displayName(profile, session)).toBe(name)
  })

  it('upper-cases the first UTF-16 unit of the name', () => {
    expect(initialOf('ann')).toBe('A')
    expect(initialOf('小安')).toBe('小')
    expect(initialOf('')).toBe('')
  })
})

describe('phone', () => {
  it.each([
    ['13812345678', '138****5678'],
    ['12345678', '12345678'],
    ['+8613812345678', '+8613812345678'],
    [null, '未绑定'],
    ['', '未绑定'],
  ])('%j is shown as %s', (phone, shown) => {
    expect(maskPhone(phone)).toBe(shown)
  })

  it('counts as bound only when verified', () => {
    expect(phoneBound({ phone: '13812345678', phone_verified: true })).toBe(true)
    expect(phoneBound({ phone: '13812345678', phone_verified: false })).toBe(false)
    expect(phoneBound({ phone: '', phone_verified: true })).toBe(false)
  })

  it.each([
    ['13812345678', true],
    ['  19912345678 ', true],
    ['12812345678', false],
    ['1381234567', false],
    ['138123456789', false],
    ['1381234567a', false],
    ['', false],
  ])('phone rule: %j -> %s', (input, ok) => {
    expect(isValidPhone(input)).toBe(ok)
  })

  it.each([
    ['123', false],
    ['1234', true],
    [' 123456 ', true],
    ['12345678', true],
    ['123456789', false],
    ['12a456', false],
  ])('code rule: %j -> %s', (input, ok) => {
    expect(isValidCode(input)).toBe(ok)
  })
})

describe('password checks, first failing rule wins', () => {
  // The field is the one the error line is tied to.
  it.each([
    ['empty current before a short new one', true, '', '123', '123', '请输入当前密码', 'current'],
    ['short new even when confirmed', true, 'old-pass', '12345', '12345', '新密码至少 6 位', 'new'],
    ['short before a mismatch', true, 'old-pass', '12345', 'other', '新密码至少 6 位', 'new'],
    [
      'mismatch before same-as-current',
      true,
      'same-pass',
      'same-pass',
      'same-pasS',
      '两次输入的新密码不一致',
      'confirm',
    ],
    ['same as current', true, 'same-pass', 'same-pass', 'same-pass', '新密码不能与当前密码相同', 'new'],
    ['no current password needed without one', false, '', 'new-pass', 'new-pass', '', null],
    ['same text allowed without a password', false, 'new-pass', 'new-pass', 'new-pass', '', null],
    ['untrimmed passwords compared as typed', true, 'pass-1', ' pass-1', ' pass-1', '', null],
    ['ok', true, 'old-pass', 'new-pass', 'new-pass', '', null],
  ])('%s', (_name, hasPassword, current, next, confirm, text, field) => {
    expect(passwordError({ hasPassword, current, next, confirm })).toEqual(field ? { text, field } : null)
  })
})

describe('texts', () => {
  it.each([
    ['loading', '', '正在获取二维码…'],
    ['scanning', 'x', '已扫码，请在手机上确认绑定'],
    ['expired', '', '二维码已失效，请刷新'],
    ['expired', '已取消', '已取消'],
    ['failed', '', '二维码获取失败，请重试'],
    ['failed', '网络错误', '网络错误'],
    ['pending', '', '请使用微信扫一扫完成绑定'],
    ['pending', '二维码暂不可用，可在浏览器中打开扫码页', '二维码暂不可用，可在浏览器中打开扫码页'],
  ])('bind hint in state %s with detail %j', (state, detail, hint) => {
    expect(bindHint(state, detail)).toBe(hint)
  })

  it('retention toasts', () => {
    expect(retentionToast(0)).toBe('已改为永久保留本地缓存')
    expect(retentionToast(90)).toBe('已保留最近 90 天的缓存')
  })
})
