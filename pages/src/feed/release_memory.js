// Memory back after many cards were drawn. The engine collects old garbage only when the page has
// allocated a lot more, so once the reader stops scrolling the page would keep the garbage of
// every card drawn on the way for as long as it stays idle (in a news client left open all day,
// most of the day), and a shown page drawing a live message a second piles it up for a quarter of
// an hour before the engine looks. When the list has drawn many cards anew (its window moved over
// them, or they arrived) and the drawing comes to rest, the page asks the web process to collect
// now (velmoraReleaseMemory, given by the program's web process extension; a page without it, as
// in a plain browser, does nothing).

/** Cards drawn anew before a rest asks for a collection. */
export const RELEASE_AFTER_CARDS = 200
/** How long the drawing must have stopped. */
export const RELEASE_IDLE_MS = 2000
/** The longest a collection waits for a rest once it is due: live messages may never pause. */
export const RELEASE_MAX_WAIT_MS = 10000

const engineRelease = () => globalThis.velmoraReleaseMemory?.()

/**
 * Counts the cards drawn anew (`moved(count)`) and calls `release` once the count reached
 * `cards` and nothing was drawn for `idleMs`, or `maxWaitMs` after the count reached `cards`,
 * whichever comes first; then counts again from zero. `stop()` drops a pending call.
 */
export function createMemoryReleaser({
  cards = RELEASE_AFTER_CARDS,
  idleMs = RELEASE_IDLE_MS,
  maxWaitMs = RELEASE_MAX_WAIT_MS,
  release = engineRelease,
} = {}) {
  let movedOver = 0
  let timer = null
  let dueAt = null

  function stop() {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }

  function fire() {
    timer = null
    dueAt = null
    movedOver = 0
    release()
  }

  return {
    moved(count) {
      movedOver += Math.abs(count)
      if (movedOver < cards) return
      stop()
      const now = Date.now()
      dueAt ??= now + maxWaitMs
      timer = setTimeout(fire, Math.max(0, Math.min(idleMs, dueAt - now)))
    },
    stop() {
      stop()
      dueAt = null
    },
  }
}
