// What a live change marks (the live dot dimmed, the new timeline item tinted, the urgent
// banner's halo) shows for one beat of 2.4 s, the time a new item's tint takes to fade, and
// every mark goes at the beat's end together. A change within the beat starts it again, so
// while messages keep coming the marks move with them and no update of the page of its own takes
// them away. A mark is a value that a timer sets back, not a CSS animation: while any animation
// runs, even one in steps that changes nothing between them, the engine draws 60 frames a
// second. Held by the timer, the marks of a message a second cost a shown page about 10 ms of
// CPU a message less than those 0.8 s animations.
export const BEAT_MS = 2400

const marks = new Map()
let timer = null

function endBeat() {
  timer = null
  for (const [target, rest] of marks) target.value = rest
  marks.clear()
}

/**
 * Sets `target` (a ref) to `value` until the beat ends, then back to `rest`. A mark made while
 * a beat runs starts it again, so the marks still showing go with the newest.
 */
export function markForBeat(target, value, rest = null) {
  target.value = value
  if (!marks.has(target)) marks.set(target, rest)
  clearTimeout(timer)
  timer = setTimeout(endBeat, BEAT_MS)
}
