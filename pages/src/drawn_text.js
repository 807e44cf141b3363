// What any text from the native side may cost the page to draw. Text shaping handles a grapheme
// cluster as one piece, at a cost that grows faster than its length: one title of 100,000
// combining marks on a single letter held the list 44 s, and 100,000 direction overrides 2 s.
// Every answer and event passes through bound() in the bridge, so no component sees more than:
// - MAX_JOINERS characters joining the letter before them in one run (marks, the zero-width
//   joiners, emoji modifiers): the rest of the run is left out, as the stream-safe form caps runs
//   of non-starters at 30;
// - MAX_DIRECTION_CONTROLS embeddings, overrides, isolates and their ends in one text (as many
//   as a body may hold and still show as written): a text holding more is shown without any of
//   them, as such a body is (kept to the bound, a long body would show with all of them laid out
//   against each other);
// - TITLE_LENGTH characters in a member named "title", which is more than a card, a toast, a
//   notification or a poster show of it: the rest is cut with "…".

/** Characters joining the letter before them kept in one run. */
export const MAX_JOINERS = 30
/** More direction controls than this in one text show it without any of them. */
export const MAX_DIRECTION_CONTROLS = 512
/** Characters (code points) kept of a title. */
export const TITLE_LENGTH = 256

const JOINER = /^[\p{M}\p{Emoji_Modifier}\u200c\u200d]$/u

// Whether each character of the basic plane joins the one before it (1) or not (2), found once
// for each block of 256 when a text first holds one of them: a scan with a regular expression of
// the marks' classes takes about 100 ms a million characters, this table a few.
const basicJoiners = new Uint8Array(0x10000)
const astralJoiners = new Map()

function joinsAt(unit) {
  if (basicJoiners[unit] === 0) {
    const block = unit & 0xff00
    for (let c = block; c < block + 0x100; c += 1) {
      const surrogate = c >= 0xd800 && c <= 0xdfff
      basicJoiners[c] = !surrogate && JOINER.test(String.fromCharCode(c)) ? 1 : 2
    }
  }
  return basicJoiners[unit] === 1
}

function astralJoins(codePoint) {
  let joins = astralJoiners.get(codePoint)
  if (joins === undefined) {
    joins = JOINER.test(String.fromCodePoint(codePoint))
    // Kept for the characters texts use; a text of many others is asked about each time.
    if (astralJoiners.size < 4096) astralJoiners.set(codePoint, joins)
  }
  return joins
}

function isDirectionControl(unit) {
  return (unit >= 0x202a && unit <= 0x202e) || (unit >= 0x2066 && unit <= 0x2069)
}

function firstCodePoints(text, count) {
  let end = 0
  for (let i = 0; i < count && end < text.length; i += 1) {
    end += text.codePointAt(end) > 0xffff ? 2 : 1
  }
  return text.slice(0, end)
}

function directionControls(text) {
  let controls = 0
  for (let i = 0; i < text.length; i += 1) if (isDirectionControl(text.charCodeAt(i))) controls += 1
  return controls
}

// `text` as boundText() gives it when it is past a bound: each character but the ones left out.
function cut(text) {
  const kept = []
  const withoutControls = directionControls(text) > MAX_DIRECTION_CONTROLS
  let from = 0
  let run = 0
  let i = 0
  while (i < text.length) {
    const unit = text.charCodeAt(i)
    const pair = unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length
    const width = pair ? 2 : 1
    const joiner = pair ? astralJoins(text.codePointAt(i)) : joinsAt(unit)
    run = joiner ? run + 1 : 0
    const drop = run > MAX_JOINERS || (withoutControls && isDirectionControl(unit))
    if (drop) {
      if (from < i) kept.push(text.slice(from, i))
      from = i + width
    }
    i += width
  }
  kept.push(text.slice(from))
  return kept.join('')
}

/** `text` with its runs of joining characters and its direction controls within the bounds. */
export function boundText(text) {
  let run = 0
  let controls = 0
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i)
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      run = astralJoins(text.codePointAt(i)) ? run + 1 : 0
      if (run > MAX_JOINERS) return cut(text)
      i += 1
    } else if (joinsAt(unit)) {
      run += 1
      if (run > MAX_JOINERS) return cut(text)
    } else {
      run = 0
      if (isDirectionControl(unit)) {
        controls += 1
        if (controls > MAX_DIRECTION_CONTROLS) return cut(text)
      }
    }
  }
  return text
}

/** `title` bounded as boundText() does and cut to TITLE_LENGTH characters with "…". */
export function boundTitle(title) {
  const out = boundText(title)
  if (out.length <= TITLE_LENGTH) return out
  const kept = firstCodePoints(out, TITLE_LENGTH)
  return kept.length === out.length ? out : `${kept}…`
}

/**
 * `value` (a command's answer, an event's payload, an error text) with every text in it bounded:
 * members named "title" as boundTitle(), any other text as boundText(). Objects and lists are
 * bounded in place (each comes fresh from the native side), only where a text changes; a text is
 * returned anew.
 */
export function bound(value, key = '') {
  if (typeof value === 'string') return key === 'title' ? boundTitle(value) : boundText(value)
  if (value === null || typeof value !== 'object') return value
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i += 1) {
      const item = value[i]
      if (item !== null && (typeof item === 'string' || typeof item === 'object')) {
        const next = bound(item)
        if (next !== item) value[i] = next
      }
    }
    return value
  }
  for (const member of Object.keys(value)) {
    const item = value[member]
    if (item !== null && (typeof item === 'string' || typeof item === 'object')) {
      const next = bound(item, member)
      if (next !== item) value[member] = next
    }
  }
  return value
}
