// New messages said to screen readers while the main window is in front (out of it, the bubble
// toast or a notification tells of them): politely and once a burst, never once a message, which
// would talk over everything else in a busy stream. A burst ends when no message has come for
// ARRIVALS_QUIET_MS; one that never pauses is said every ARRIVALS_LONGEST_MS.
import { announce } from '../ui/announce.js'

export const ARRIVALS_QUIET_MS = 600
export const ARRIVALS_LONGEST_MS = 3000

/** What is said of `count` new messages, `newest` the last of them. */
export function arrivalsText(count, newest) {
  const title = newest?.title || '无标题'
  const urgent = newest?.level === 'urgent' ? '紧急' : ''
  return count === 1 ? `${urgent}新资讯：${title}` : `${count} 条新资讯，最新${urgent}：${title}`
}

let pending = null

function sayPending() {
  const burst = pending
  pending = null
  clearTimeout(burst.timer)
  // The page has focus while its window is the active one: no round trip to the shell.
  if (document.hasFocus()) announce(arrivalsText(burst.count, burst.newest))
}

/** Fresh messages arrived together (in order); said with the rest of their burst. */
export function hearArrivals(messages) {
  const fresh = messages.filter((m) => m.is_recalled !== true)
  if (fresh.length === 0) return
  const now = Date.now()
  pending ??= { count: 0, newest: null, startedAt: now, timer: null }
  pending.count += fresh.length
  pending.newest = fresh.at(-1)
  clearTimeout(pending.timer)
  const wait = Math.min(ARRIVALS_QUIET_MS, pending.startedAt + ARRIVALS_LONGEST_MS - now)
  pending.timer = setTimeout(sayPending, Math.max(0, wait))
}

/** Forgets a burst not yet said: the workspace ends. */
export function forgetArrivals() {
  if (pending) clearTimeout(pending.timer)
  pending = null
}
