// The sign-in screen's input checks. Each check returns the text for the form's error line, or
// an empty string when the input may be sent.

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

/**
 * Registration form, checked in this order; the first failure wins.
 * @param {{phone: string, code: string, username: string, password: string, confirm: string,
 *          agreed: boolean}} form  username already trimmed
 */
export function registrationError(form, smsRequired) {
  if (!isMobileNumber(form.phone)) return PHONE_ERROR
  if (smsRequired && !isSmsCode(form.code)) return CODE_ERROR
  const length = charCount(form.username)
  if (length < 2 || length > 64) return '用户名需为 2-64 个字符'
  if (!/^[A-Za-z0-9_-]+$/.test(form.username)) return '用户名只能包含字母、数字、下划线和短横线'
  // Passwords are taken as typed: spaces count.
  if (charCount(form.password) < 8) return '密码至少 8 位'
  if (form.confirm !== form.password) return '两次输入的密码不一致'
  if (!form.agreed) return '请先阅读并同意用户协议与隐私政策'
  return ''
}

/**
 * Password reset form, checked in this order; the first failure wins. A reset accepts 6
 * characters where registration demands 8.
 * @param {{phone: string, code: string, password: string, confirm: string}} form
 */
export function resetError(form) {
  if (!isMobileNumber(form.phone)) return PHONE_ERROR
  if (!isSmsCode(form.code)) return CODE_ERROR
  if (charCount(form.password) < 6) return '新密码至少 6 位'
  if (form.confirm !== form.password) return '两次输入的新密码不一致'
  return ''
}
