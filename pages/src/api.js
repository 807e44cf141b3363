// The pages' one way to the native commands: one method per command with fixed argument keys,
// the event-listen wrappers, the link opener and the contract's option lists. Nothing here keeps
// state. The commands, their argument keys and the option lists are those of
// contract/page_contract.json, which the native side is held to as well; the page tests hold
// this module to it.
//
// Every method returns the bridge's promise: it resolves with the command's JSON answer and
// rejects with the command's error text, which the pages show unchanged.

import { invoke, listen, openUrl } from './bridge.js'

export { themes as themeOptions, soundChoices as soundOptions } from '../../contract/page_contract.json'

// Methods that take an options object send the caller's object itself as the arguments.
export const commandApi = {
  getSession: () => invoke('get_session'),
  setServer: (server) => invoke('set_server', { server }),
  login: (server, username, password) => invoke('login', { server, username, password }),
  logout: () => invoke('logout'),

  getPreferences: () => invoke('get_preferences'),
  setTheme: (theme) => invoke('set_theme', { theme }),
  setCustomColor: (color) => invoke('set_custom_color', { color }),
  setSoundChoice: (choice) => invoke('set_sound_choice', { choice }),

  channels: () => invoke('fetch_channels'),
  /** options: {channel, q, limit, before?} */
  history: (options) => invoke('fetch_history', options),
  /** options: {channel, limit} */
  localHistory: (options) => invoke('local_history', options),
  messagesByIds: (ids) => invoke('messages_by_ids', { ids }),

  libraryIds: () => invoke('library_ids'),
  libraryMessages: (kind) => invoke('library_messages', { kind }),
  addLibrary: (messageId, kind) => invoke('add_library', { messageId, kind }),
  removeLibrary: (kind, messageId) => invoke('remove_library', { kind, messageId }),

  cacheInfo: () => invoke('cache_info'),
  setChannelOrder: (order) => invoke('set_channel_order', { order }),
  setBubbleEnabled: (enabled) => invoke('set_bubble_enabled', { enabled }),
  /** state: {bubble, notify, muted} */
  syncMenuState: (state) => invoke('sync_menu_state', state),
  setUpdateModal: (enabled) => invoke('set_update_modal', { enabled }),
  setCacheRetention: (days) => invoke('set_cache_retention', { days }),
  clearCache: () => invoke('clear_cache'),

  startStream: () => invoke('start_stream'),
  stopStream: () => invoke('stop_stream'),

  finishSplash: () => invoke('finish_splash'),
  enterWorkspace: () => invoke('enter_workspace'),
  leaveWorkspace: () => invoke('leave_workspace'),
  quit: () => invoke('quit_app'),

  setBubbleBadge: (count) => invoke('set_bubble_badge', { count }),
  mainWindowActive: () => invoke('main_window_active'),
  /** toast: {id, title, channel, urgent} */
  showBubbleToast: (toast) => invoke('show_bubble_toast', toast),
  /** bytes: list of numbers 0..255 (a Uint8Array is sent as such a list) */
  // `bytes` (a Uint8Array) is handed over: the array is left empty once it was sent.
  saveShareImage: (bytes, filename) => invoke('save_share_image', { bytes, filename }),

  getMe: () => invoke('get_me'),
  updateProfile: (displayName) => invoke('update_profile', { displayName }),
  changePassword: (oldPassword, newPassword) => invoke('change_password', { oldPassword, newPassword }),
  // `bytes`: a Uint8Array (handed over as with saveShareImage) or a Blob such as a picked file.
  uploadAvatar: (bytes, filename, mime) => invoke('upload_avatar', { bytes, filename, mime }),
  showMainWindow: () => invoke('show_main_window'),

  publicConfig: () => invoke('public_config'),
  wechatConfig: () => invoke('wechat_config'),
  sendSms: (phone, purpose) => invoke('send_sms', { phone, purpose }),
  /** form: {username, password, phone, smsCode, inviteCode} */
  register: (form) => invoke('register_account', form),
  resetPassword: (phone, smsCode, newPassword) => invoke('reset_password', { phone, smsCode, newPassword }),
  bindPhone: (phone, smsCode) => invoke('bind_phone', { phone, smsCode }),
  unbindPhone: (password) => invoke('unbind_phone', { password }),
  unbindWechat: (password) => invoke('unbind_wechat', { password }),
  createWechatTicket: () => invoke('create_wechat_ticket'),
  createWechatBindTicket: () => invoke('create_wechat_bind_ticket'),
  wechatStatus: (ticket) => invoke('wechat_status', { ticket }),
  wechatMockConfirm: (ticket, nickname) => invoke('wechat_mock_confirm', { ticket, nickname: nickname ?? null }),

  // The bubble's and the toast's own pages.
  bubbleProfile: () => invoke('bubble_profile'),
  bubbleBadge: () => invoke('bubble_badge'),
  showBubbleMenu: (muted) => invoke('show_bubble_menu', { muted }),
  bubbleToastPayload: () => invoke('bubble_toast_payload'),
  openBubbleToast: (id) => invoke('open_bubble_toast', { id }),
}

// Event wrappers, one per event of the contract that a page takes: each resolves with an
// unlisten function. The events a facility sends are taken in bridge.js.
const withPayload = (event) => (callback) => listen(event, ({ payload }) => callback(payload))
const withoutPayload = (event) => (callback) => listen(event, () => callback())

export const onNewsEvent = withPayload('news:event')
export const onStreamState = withPayload('news:stream')
export const onOpenAccount = withoutPayload('app:open-account')
export const onAppLogout = withoutPayload('app:logout')
export const onToggleBubble = withoutPayload('app:toggle-bubble')
export const onToggleNotify = withoutPayload('app:toggle-notify')
export const onToggleSound = withoutPayload('app:toggle-sound')
export const onOpenMessage = withPayload('app:open-message')
export const onCacheError = withPayload('cache:error')
export const onBubbleBadge = withPayload('bubble:badge')
export const onBubbleToast = withPayload('bubble:toast')

/** A command's rejection as the text to show: the command's own error text, unchanged. */
export function errorText(err) {
  if (typeof err === 'string') return err
  if (err && typeof err.message === 'string') return err.message
  return String(err)
}

/** Opens a URL in the system browser. Rejects with the opener's error text. */
export function openExternal(url) {
  return openUrl(url)
}
