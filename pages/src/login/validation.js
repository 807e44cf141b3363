// The sign-in screen's input checks. Each form's check answers its first problem as {text, field}:
// the text for the form's error line and the key of the field it is about; null when the input may
// be sent.

/** An 11-digit mainland mobile number: "1", a digit 3-9, nine more digits (ends trimmed). */
export function isMobileNumber(text) {
  return /^1[3-9]\d{9}$/.test(String(text ?? '').trim())
}

/** An SMS code as the service sends it: 4 to 8 digits (ends trimmed). */
export function isSmsCode(text) {
  return /^\d{4,8}$/.test(String(text ?? '').trim())
}

// Lengths count characters, not UTF-16 units, so one emoji is one character.
const charCount = (text) => [...text].length

export const PHONE_ERROR = '请填写正确的 11 位手机号'
export const CODE_ERROR = '请填写短信验证码'

// The first of `checks` ([field, failed?, text] in order) that fails, as {text, field}; else null.
function firstProblem(checks) {
  const found = checks.find(([, failed]) => failed)
  return found ? { text: found[2], field: found[0] } : null
}

/**
 * Registration form, checked in this order; the first failure wins.
 * @param {{phone: string, code: string, username: string, password: string, confirm: string,
 *          agreed: boolean}} form  username already trimmed
 */
export function registrationError(form, smsRequired) {
  const length = charCount(form.username)
  return firstProblem([
    ['phone', !isMobileNumber(form.phone), PHONE_ERROR],
    ['code', smsRequired && !isSmsCode(form.code), CODE_ERROR],
    ['username', length < 2 || length > 64, '用户名需为 2-64 个字符'],
    ['username', !/^[A-Za-z0-9_-]+$/.test(form.username), '用户名只能包含字母、数字、下划线和短横线'],
    // Passwords are taken as typed: spaces count.
    ['password', charCount(form.password) < 8, '密码至少 8 位'],
    ['confirm', form.confirm !== form.password, '两次输入的密码不一致'],
    ['agreed', !form.agreed, '请先阅读并同意用户协议与隐私政策'],
  ])
}

/**
 * Password reset form, checked in this order; the first failure wins. A reset accepts 6
 * characters where registration demands 8.
 * @param {{phone: string, code: string, password: string, confirm: string}} form
 */
export function resetError(form) {
  return firstProblem([
    ['phone', !isMobileNumber(form.phone), PHONE_ERROR],
    ['code', !isSmsCode(form.code), CODE_ERROR],
    ['password', charCount(form.password) < 6, '新密码至少 6 位'],
    ['confirm', form.confirm !== form.password, '两次输入的新密码不一致'],
  ])
}

// The service's refusals that are about a field of the form, by the form's field keys.
const PHONE_REFUSALS = {
  请填写手机号: ['phone'],
  手机号格式不正确: ['phone'],
  该手机号已被其他账号绑定: ['phone'],
  该手机号未绑定任何账号: ['phone'],
}

/** Asking for an SMS code (registration and reset). */
export const SMS_REFUSALS = PHONE_REFUSALS

export const REGISTER_REFUSALS = {
  ...PHONE_REFUSALS,
  验证码错误或已过期: ['code'],
  用户名不能为空: ['username'],
  '用户名长度需为 3 到 32 个字符': ['username'],
  用户名已被占用: ['username'],
  '密码长度至少 6 位': ['password'],
}

export const RESET_REFUSALS = {
  ...PHONE_REFUSALS,
  验证码错误或已过期: ['code'],
  '新密码长度至少 6 位': ['password'],
}
