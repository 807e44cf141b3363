// The reader's small rules, apart from its component: the stored font step, reading progress and
// what "分享资讯" copies.

export const FONT_KEY = 'news:font'
export const FONT_SIZES = Object.freeze(['sm', 'base', 'lg'])

/** The stored font step, used as stored; "base" when none is stored. */
export function readFontSize(storage = globalThis.localStorage) {
  try {
    return storage?.getItem(FONT_KEY) ?? 'base'
  } catch {
    return 'base'
  }
}

export function writeFontSize(size, storage = globalThis.localStorage) {
  try {
    storage?.setItem(FONT_KEY, size)
  } catch {
    // Storage full or refused: the step still applies for this session.
  }
}

/**
 * Reading progress in per cent for a scroll area: 100 when nothing scrolls, otherwise the
 * scrolled share, never below 4 so that a started read shows a visible bar.
 */
export function readingProgress(scrollTop, scrollHeight, clientHeight) {
  const range = scrollHeight - clientHeight
  if (range <= 0) return 100
  return Math.min(100, Math.max(4, (scrollTop / range) * 100))
}

/** What "分享资讯" copies: the message's link, or its title when it has none. */
export function shareLinkText(message) {
  return message?.link || message?.title || ''
}

/** Whether an id set of the feed store (a Set or a list) holds `id`. */
export function holdsId(ids, id) {
  if (ids instanceof Set) return ids.has(id)
  return Array.isArray(ids) && ids.includes(id)
}
