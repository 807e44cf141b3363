// Tab "账号": changing the password, or setting a first one on an account made through WeChat.
import { reactive } from 'vue'
import { commandApi, errorText } from '../api.js'
import { showToast } from '../stores/ui.js'
import { PASSWORD_REFUSALS, passwordError } from './rules.js'
import { clearFormError, fieldsOfServiceError, setFormError } from '../ui/form_error.js'

/** @param {ReturnType<import('./profile_pane.js').useProfilePane>} profilePane */
export function usePasswordPane(profilePane) {
  const state = reactive({
    currentPassword: '',
    newPassword: '',
    confirmPassword: '',
    // The form's error line (ui/form_error.js).
    passwordError: '',
    passwordErrorFields: [],
    passwordErrorSeq: 0,
    savingPassword: false,
  })

  async function submitPasswordChange() {
    const profile = profilePane.state.profile
    if (!profile || state.savingPassword) return
    const hasPassword = profile.has_password === true
    clearFormError(state, 'passwordError')
    const problem = passwordError({
      hasPassword,
      current: state.currentPassword,
      next: state.newPassword,
      confirm: state.confirmPassword,
    })
    if (problem) {
      setFormError(state, 'passwordError', problem.text, [problem.field])
      return
    }
    state.savingPassword = true
    try {
      await commandApi.changePassword(hasPassword ? state.currentPassword : null, state.newPassword)
      state.currentPassword = ''
      state.newPassword = ''
      state.confirmPassword = ''
      showToast('密码已更新')
      await profilePane.refreshProfile()
    } catch (err) {
      const text = errorText(err)
      setFormError(state, 'passwordError', text, fieldsOfServiceError(PASSWORD_REFUSALS, text))
    } finally {
      state.savingPassword = false
    }
  }

  return { state, submitPasswordChange }
}
