// The toast card beside the bubble: shows the newest message's channel (or urgency) and title;
// a click opens that message in the main window.
import { commandApi, onBubbleToast } from '../api.js'

const DEFAULT_TEXT = '新资讯'
const URGENT_TAG = '紧急资讯'

/** The tag line for a toast payload: how many came, for several messages at once. */
export function toastTag(payload) {
  if (Number.isInteger(payload.count) && payload.count > 1) return `${payload.count} 条新资讯`
  if (payload.urgent) return URGENT_TAG
  return payload.channel ? payload.channel : DEFAULT_TEXT
}

/**
 * Wires the toast page in doc. Resolves once the stored payload was shown (or failed), the
 * toast listener is in place and the card takes clicks.
 */
export async function startToast(doc) {
  const card = doc.getElementById('toast')
  const tag = doc.getElementById('tag')
  const title = doc.getElementById('title')
  // 0 until a payload arrives: a click on an empty card opens nothing.
  let currentId = 0
  // Whether the card on screen has made its entrance since the window was last hidden. A toast
  // that comes while it is shown (more messages of a burst) changes the texts in place.
  let entered = false
  doc.addEventListener('visibilitychange', () => {
    if (doc.visibilityState === 'hidden') entered = false
  })

  const show = (payload) => {
    currentId = payload.id
    tag.textContent = toastTag(payload)
    title.textContent = payload.title ? payload.title : DEFAULT_TEXT
    card.classList.toggle('urgent', payload.urgent === true)
    if (entered && doc.visibilityState !== 'hidden') return
    entered = true
    // Replay the entrance for a toast shown anew; reading the width forces a layout between
    // removing and adding the class.
    card.classList.remove('in')
    void card.offsetWidth
    card.classList.add('in')
  }

  // The window may be built together with its first toast, whose event can come before this
  // page listens; the stored payload fills it in.
  try {
    const stored = await commandApi.bubbleToastPayload()
    if (stored !== null && stored !== undefined) show(stored)
  } catch {
    // Keep the placeholder texts.
  }
  try {
    await onBubbleToast((payload) => show(payload))
  } catch {
    // Clicks on what is shown still work.
  }
  card.addEventListener('click', () => {
    if (currentId === 0) return
    commandApi.openBubbleToast(currentId).catch(() => {
      // The main window may be going away; the message stays in the feed either way.
    })
  })
}
