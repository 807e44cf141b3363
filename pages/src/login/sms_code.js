// Asking the service for an SMS code, and the wait before another may be asked for: the code
// field of the registration and reset forms.
import { onBeforeUnmount, ref } from 'vue'
import { commandApi, errorText } from '../api.js'
import { useCountdown } from './countdown.js'
import { PHONE_ERROR, SMS_REFUSALS, isMobileNumber } from './validation.js'
import { clearFormError, fieldsOfServiceError } from '../ui/form_error.js'

/**
 * @param {'register' | 'reset'} purpose  what the code is for, as the service names it
 * @param {() => string} phone  the form's phone field
 * @param {ReturnType<import('./screen.js').createLoginScreen>} screen
 */
export function useSmsCode(purpose, phone, screen) {
  const sending = ref(false)
  const { countdown, startCountdown, stopCountdown } = useCountdown()
  // The wait ends with the form: coming back to it, a code may be asked for at once.
  onBeforeUnmount(stopCountdown)

  async function sendCode() {
    if (sending.value || countdown.value > 0) return
    const { status } = screen
    const number = phone()
    if (!isMobileNumber(number)) {
      screen.fail(PHONE_ERROR, ['phone'])
      return
    }
    sending.value = true
    clearFormError(status, 'error')
    status.notice = ''
    try {
      const answer = await commandApi.sendSms(number.trim(), purpose)
      if (!answer?.sent) {
        screen.tell(answer?.detail || '短信服务尚未启用')
      } else {
        startCountdown(answer.resend_seconds || screen.config.resendSeconds)
        screen.tell('验证码已发送')
      }
    } catch (err) {
      const text = errorText(err)
      screen.fail(text, fieldsOfServiceError(SMS_REFUSALS, text))
    } finally {
      sending.value = false
    }
  }

  const buttonText = () => (countdown.value > 0 ? `${countdown.value}s` : '获取验证码')

  return { sending, countdown, sendCode, buttonText }
}
