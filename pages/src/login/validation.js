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
