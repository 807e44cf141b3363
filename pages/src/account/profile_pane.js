// Tab "资料" and the card's head: the signed-in account's record, its display name and avatar.
// The other panes read the record from here and hand fresh ones back through adoptProfile.
import { reactive, toRef } from 'vue'
import { commandApi, errorText } from '../api.js'
import { showToast } from '../stores/ui.js'
import { adoptSessionProfile, uploadChosenAvatar } from './avatar.js'
import { AVATAR_TYPES } from './rules.js'

export function useProfilePane() {
  const state = reactive({
    profile: null,
    loading: true,
    loadError: '',
    nameInput: '',
    savingProfile: false,
    uploadingAvatar: false,
  })

  function adoptProfile(profile) {
    state.profile = profile
    state.nameInput = profile?.display_name ?? ''
    adoptSessionProfile(profile)
  }

  async function loadProfile() {
    state.loading = true
    state.loadError = ''
    try {
      adoptProfile(await commandApi.getMe())
    } catch (err) {
      state.loadError = errorText(err)
    } finally {
      state.loading = false
    }
  }

  /**
   * Reads the record again behind the pane shown: no loading state, which would take the panes
   * (and the focus in them) off screen. A record that cannot be read leaves the one shown.
   */
  async function refreshProfile() {
    try {
      adoptProfile(await commandApi.getMe())
    } catch {
      // the record shown stays
    }
  }

  async function saveProfile() {
    if (state.savingProfile) return
    state.savingProfile = true
    try {
      const name = state.nameInput.trim()
      adoptProfile(await commandApi.updateProfile(name === '' ? null : name))
      showToast('资料已保存')
    } catch (err) {
      showToast(`保存失败：${errorText(err)}`)
    } finally {
      state.savingProfile = false
    }
  }

  /** The picker's change: `input` is the file input. */
  function onAvatarChosen(input) {
    return uploadChosenAvatar(input, {
      busy: toRef(state, 'uploadingAvatar'),
      // The picker lists only these types, but a typed path can name any file.
      acceptsType: (type) => AVATAR_TYPES.includes(type),
      typeToast: '头像仅支持 JPG / PNG / GIF / WebP 图片',
      adopt: adoptProfile,
    })
  }

  return { state, adoptProfile, loadProfile, refreshProfile, saveProfile, onAvatarChosen }
}
