// The page's sign-in life: the first load at start, password sign-in, adopting a sign-in stored
// natively by another command (WeChat), and sign-out. The state itself (`session`,
// `sessionReady`) lives in stores/session.js; only these operations write it.
import { commandApi, errorText } from '../api.js'
import { initWorkspace, resetFeedStore } from '../feed/store.js'
import { feedError, streamState, liveEnabled } from '../stores/feed_list.js'
import { stopReadingTimer } from '../stores/reading.js'
import { session, sessionReady } from '../stores/session.js'
import { showToast } from '../stores/ui.js'
import { stopAudio } from '../feed/audio.js'
import { focusWorkspace } from '../feed/card_focus.js'

// Every sign-in and sign-out takes a new number. A sign-in whose number is no longer current
// when its awaited steps come back was overtaken (an app:logout during the first load, a second
// sign-in): it must not turn the window into the workspace over a signed-out page.
let sessionGeneration = 0

// For native calls whose failure changes nothing here: the shell keeps its own state and the
// page goes on as it is.
const ignore = () => {}

// After a sign-in on this page (`signedIn`), focus moves into the loaded workspace: the sign-in
// card that held it is gone, and focus left on the page's body is announced by nothing.
async function enterWorkspaceFor(generation, signedIn = false) {
  await initWorkspace()
  if (generation !== sessionGeneration) return
  await commandApi.enterWorkspace().catch(ignore)
  if (signedIn && generation === sessionGeneration) focusWorkspace()
}

/** The first load at start. Never rejects: a failure goes into feedError. */
export async function loadSession() {
  const generation = ++sessionGeneration
  // The page starts with nothing unread; the workspace's badge follows once one is built.
  commandApi.setBubbleBadge(0).catch(ignore)
  try {
    const view = await commandApi.getSession()
    if (generation === sessionGeneration) {
      session.value = view
      if (view?.logged_in) await enterWorkspaceFor(generation)
    }
  } catch (err) {
    feedError.value = errorText(err)
  } finally {
    sessionReady.value = true
  }
}

/** Password sign-in; rejects with the login command's error text and leaves `session` as it was. */
export async function signIn(server, username, password) {
  const view = await commandApi.login(server, username, password)
  const generation = ++sessionGeneration
  session.value = view
  await enterWorkspaceFor(generation, true)
}

/** Takes a sign-in that another command has already stored natively. */
export async function adoptSession(view) {
  const generation = ++sessionGeneration
  session.value = view
  await enterWorkspaceFor(generation, true)
}

// The session after a logout that answered an error: the native side ends the session even when
// it could not remove the stored sign-in, and then says why. Null while it is still signed in.
async function endedAnyway() {
  const now = await commandApi.getSession().catch(() => null)
  return now && now.logged_in === false ? now : null
}

/**
 * Signs out and returns the page to the sign-in screen. A logout that failed with everything still
 * signed in natively leaves the page signed in and says why; one that ended the session but could
 * not remove the stored sign-in signs out and says that. Never rejects.
 */
export async function signOut() {
  await commandApi.stopStream().catch(ignore)
  let view
  try {
    view = await commandApi.logout()
  } catch (err) {
    view = await endedAnyway()
    if (view) {
      showToast(errorText(err))
    } else {
      // Still signed in, but the stream was stopped above and stop_stream sends no state of its
      // own: show it offline and start it again, so the page never claims a stream that is gone.
      streamState.value = 'offline'
      if (liveEnabled.value) commandApi.startStream().catch(ignore)
      showToast(`退出登录失败：${errorText(err)}`)
      return
    }
  }
  sessionGeneration++
  // The reading timer's last save is keyed by the current user: stop it while `session` still
  // names the user who signed out, or their reading time would be saved for "guest".
  stopReadingTimer()
  session.value = view
  resetFeedStore()
  stopAudio()
  await commandApi.leaveWorkspace().catch(ignore)
}
