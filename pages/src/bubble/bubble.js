// The floating bubble: the user's avatar or initial with the unread badge. A click brings the
// main window back, a drag moves the window, a right click opens the native context menu.
import { commandApi, onBubbleBadge } from '../api.js'
import { startDragging } from '../bridge.js'
import { pictureUrl } from '../picture_url.js'

// Movement (in screen pixels, along either axis) up to which a press still counts as a click;
// a shaky hand must not turn a click into a drag.
const DRAG_THRESHOLD = 4
const PRIMARY_BUTTON = 0
const ONLY_PRIMARY_HELD = 1
// Shared with the main page's alert preferences: "0" means new messages are muted.
const SOUND_KEY = 'news:sound'

/** The badge text for an unread count, or null when the badge is hidden. */
export function badgeText(count) {
  if (!(count > 0)) return null
  return count > 99 ? '99+' : String(count)
}

/** The avatar's address: the server URL (minus one trailing "/") followed by the stored path. */
export function avatarSource(serverUrl, avatarUrl) {
  const base = serverUrl.endsWith('/') ? serverUrl.slice(0, -1) : serverUrl
  return base + avatarUrl
}

function showCount(badge, count) {
  const text = badgeText(count)
  if (text === null) {
    badge.hidden = true
    return
  }
  badge.textContent = text
  badge.hidden = false
}

async function loadProfileAndBadge(doc, badge) {
  const profile = await commandApi.bubbleProfile()
  const initial = doc.getElementById('initial')
  initial.textContent = profile.initial
  if (profile.avatar_url) {
    const avatar = doc.getElementById('avatar')
    // A failed load leaves the initial in place; only a picture that arrived replaces it.
    avatar.addEventListener('load', () => {
      avatar.hidden = false
      initial.hidden = true
    })
    avatar.src = pictureUrl(avatarSource(profile.server_url, profile.avatar_url), 'avatar') ?? ''
  }
  showCount(badge, await commandApi.bubbleBadge())
}

function soundMuted() {
  try {
    return globalThis.localStorage?.getItem(SOUND_KEY) === '0'
  } catch {
    return false
  }
}

function installPointerHandling(doc) {
  const bubble = doc.getElementById('bubble')
  let pressed = false
  let dragging = false
  let pressX = 0
  let pressY = 0

  doc.addEventListener('dragstart', (event) => event.preventDefault())

  bubble.addEventListener('mousedown', (event) => {
    if (event.button !== PRIMARY_BUTTON) return
    event.preventDefault()
    pressed = true
    dragging = false
    pressX = event.screenX
    pressY = event.screenY
  })

  // Moves and releases are watched on the whole page: the pointer may leave the ball's circle
  // before it crosses the threshold.
  doc.addEventListener('mousemove', (event) => {
    if (!pressed || dragging || event.buttons !== ONLY_PRIMARY_HELD) return
    const dx = Math.abs(event.screenX - pressX)
    const dy = Math.abs(event.screenY - pressY)
    if (dx <= DRAG_THRESHOLD && dy <= DRAG_THRESHOLD) return
    dragging = true
    startDragging().catch(() => {
      // The window manager may refuse the move; the bubble then stays where it is.
    })
  })

  doc.addEventListener('mouseup', (event) => {
    if (event.button !== PRIMARY_BUTTON) return
    const click = pressed && !dragging
    pressed = false
    if (click) {
      commandApi.showMainWindow().catch(() => {
        // The main window may be closing with the program; the bubble has nothing to show instead.
      })
    }
  })

  doc.addEventListener('contextmenu', (event) => {
    event.preventDefault()
    commandApi.showBubbleMenu(soundMuted()).catch(() => {
      // No menu, no choice to make: the bubble stays as it is.
    })
  })
}

/**
 * Wires the bubble page in doc. Resolves once the profile and count were read (or failed) and
 * the badge listener is in place.
 */
export async function startBubble(doc) {
  installPointerHandling(doc)
  const badge = doc.getElementById('badge')
  try {
    await loadProfileAndBadge(doc, badge)
  } catch {
    // Without a profile the bubble keeps its placeholder initial and no badge.
  }
  try {
    await onBubbleBadge((count) => showCount(badge, count))
  } catch {
    // Nothing to fall back to; the badge just stays as it is.
  }
}
