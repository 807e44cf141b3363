// What the account centre derives from a profile and checks in its forms. Plain functions, so the
// dialog's texts and checks can be tested without mounting it.

export const TABS = [
  { key: 'profile', label: '资料' },
  { key: 'account', label: '账号' },
  { key: 'bind', label: '绑定' },
  { key: 'notify', label: '提醒' },
  { key: 'theme', label: '外观' },
  { key: 'cache', label: '缓存' },
]

// These tabs show the account itself; the others work without it (offline too).
export const PROFILE_TABS = new Set(['profile', 'account', 'bind'])

export const RETENTION_CHOICES = [
  { value: 7, label: '7 天' },
  { value: 30, label: '30 天' },
  { value: 90, label: '90 天' },
  { value: 0, label: '永久保留' },
]

// The retention the buttons show before the cache has answered.
export const DEFAULT_RETENTION_DAYS = 30

export const AVATAR_MAX_BYTES = 4 * 1024 * 1024
// The picker's accept list; nothing else is uploaded.
export const AVATAR_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp']
export const AVATAR_ACCEPT = AVATAR_TYPES.join(',')

export const PHONE_ERROR = '请填写正确的 11 位手机号'
export const CODE_ERROR = '请填写短信验证码'

const firstText = (...values) => values.find((v) => typeof v === 'string' && v !== '') ?? ''

/** The name shown in the identity block: profile, then session, then "未登录". */
export function displayName(profile, session) {
  return firstText(profile?.display_name, profile?.username, session?.username) || '未登录'
}

/** The stored avatar address (not yet joined to the server), or empty. */
export function avatarPath(profile, session) {
  return firstText(profile?.avatar_url, session?.avatar_url)
}

/** The first UTF-16 unit of the name, upper-cased. */
export function initialOf(name) {
  return name ? name.charAt(0).toUpperCase() : ''
}

export function roleLabel(profile, session) {
  const role = profile?.role || session?.role
  return role === 'publisher' ? '发布者' : '只读读者'
}

export function membershipClass(profile) {
  return profile?.vip_status ?? 'none'
}

export function membershipText(profile) {
  switch (membershipClass(profile)) {
    case 'active':
      return `会员有效 · 剩 ${profile.vip_days_left ?? 0} 天`
    case 'expired':
      return '会员已过期'
    default:
      return '未开通会员'
  }
}

/** The first ten characters of vip_expires_at; shown whenever not empty. */
export function expiryDate(profile) {
  return (profile?.vip_expires_at ?? '').slice(0, 10)
}

export function phoneBound(profile) {
  return Boolean(profile?.phone) && profile.phone_verified === true
}

export function maskPhone(phone) {
  if (!phone) return '未绑定'
  if (phone.length === 11) return `${phone.slice(0, 3)}****${phone.slice(7)}`
  return phone
}

export function wechatFact(profile) {
  return profile?.wechat_bound ? '已绑定' : '未绑定'
}

export function isValidPhone(input) {
  return /^1[3-9]\d{9}$/.test(String(input ?? '').trim())
}

export function isValidCode(input) {
  return /^\d{4,8}$/.test(String(input ?? '').trim())
}

/**
 * The first failing password rule, in this order, as {text, field} (the key of the field the
 * error line is tied to: "current", "new" or "confirm"); null when the change may be sent.
 * Passwords are compared as typed.
 */
export function passwordError({ hasPassword, current, next, confirm }) {
  if (hasPassword && current === '') return { text: '请输入当前密码', field: 'current' }
  if (next.length < 6) return { text: '新密码至少 6 位', field: 'new' }
  if (next !== confirm) return { text: '两次输入的新密码不一致', field: 'confirm' }
  if (hasPassword && next === current) return { text: '新密码不能与当前密码相同', field: 'new' }
  return null
}

/** The WeChat panel's hint line for a bind state. */
export function bindHint(state, detail) {
  switch (state) {
    case 'loading':
      return '正在获取二维码…'
    case 'scanning':
      return '已扫码，请在手机上确认绑定'
    case 'expired':
      return detail || '二维码已失效，请刷新'
    case 'failed':
      return detail || '二维码获取失败，请重试'
    default:
      return detail || '请使用微信扫一扫完成绑定'
  }
}

export function retentionToast(days) {
  return days === 0 ? '已改为永久保留本地缓存' : `已保留最近 ${days} 天的缓存`
}

// The service's refusals that are about a field of a form, by the form's field keys.
const PHONE_REFUSALS = { 手机号格式不正确: ['phone'], 该手机号已被其他账号绑定: ['phone'] }

/** The phone form: asking for a code, and binding. */
export const PHONE_FORM_REFUSALS = { ...PHONE_REFUSALS, 验证码错误或已过期: ['code'] }

/** The password form. */
export const PASSWORD_REFUSALS = {
  请输入原密码: ['current'],
  原密码错误: ['current'],
  '新密码长度至少 6 位': ['new'],
}

/** The unbind confirmation: its one field is the current password. */
export const UNBIND_REFUSALS = { 密码错误: ['password'] }
