// Avatar upload from a file picker, shared by the header's user chip and the account centre's
// profile tab: the picker is cleared at once (choosing the same file again is a change too),
// the picture is checked before anything is sent, then its bytes go up unchanged and the answer
// becomes the session's name, avatar and role.
import { commandApi, errorText } from '../api.js'
import { session } from '../stores/session.js'
import { showToast } from '../stores/ui.js'
import { AVATAR_MAX_BYTES } from './rules.js'

/** Takes a profile's name, avatar and role into the session (only while one exists). */
export function adoptSessionProfile(profile) {
  if (!session.value) return
  session.value = {
    ...session.value,
    username: profile.username,
    display_name: profile.display_name,
    avatar_url: profile.avatar_url,
    role: profile.role,
  }
}

/**
 * The picker's change. `input`: the file input; `busy`: a ref set while the upload runs (nothing
 * happens while it is set); `acceptsType(type)` and `typeToast`: which pictures may go and what
 * the others are told; `adopt(profile)`: what becomes of the answer.
 */
export async function uploadChosenAvatar(input, { busy, acceptsType, typeToast, adopt = adoptSessionProfile }) {
  const file = input?.files?.[0] ?? null
  if (input) input.value = ''
  if (!file || busy.value) return
  if (!acceptsType(file.type)) {
    showToast(typeToast)
    return
  }
  if (file.size > AVATAR_MAX_BYTES) {
    showToast('头像不能超过 4MB')
    return
  }
  busy.value = true
  try {
    // The file itself goes: it is read off the page's thread, with the text of its bytes.
    adopt(await commandApi.uploadAvatar(file, file.name, file.type || 'image/png'))
    showToast('头像已更新')
  } catch (err) {
    showToast(`头像上传失败：${errorText(err)}`)
  } finally {
    busy.value = false
  }
}
