// Memory back after a long scroll. The engine collects old garbage only when the page allocates
// again, so once the reader stops, the page would keep the garbage of every card drawn on the way
// for as long as it stays idle (in a news client left open all day, most of the day). When the
// list's window has moved over many cards and the scrolling has come to rest, the page asks the
// web process to collect now (velmoraReleaseMemory, given by the program's web process
// extension; a page without it, as in a plain browser, does nothing).

/** Cards the window must move over before a rest asks for a collection. */
export const RELEASE_AFTER_CARDS = 200
/** How long the scrolling must have stopped. */
export const RELEASE_IDLE_MS = 2000

const engineRelease = () => globalThis.velmoraReleaseMemory?.()

/**
 * Counts the cards the window moves over (`moved(count)`) and calls `release` once the count
 * reached `cards` and no move came for `idleMs`; then counts again from zero. `stop()` drops a
 * pending call.
 */
export function createMemoryReleaser({
  cards = RELEASE_AFTER_CARDS,
  idleMs = RELEASE_IDLE_MS,
  release = engineRelease,
} = {}) {
  let movedOver = 0
  let timer = null

  function fire() {
    timer = null
    movedOver = 0
    release()
  }

  return {
    moved(count) {
      movedOver += Math.abs(count)
      if (timer !== null) clearTimeout(timer)
      timer = movedOver >= cards ? setTimeout(fire, idleMs) : null
    },
    stop() {
      if (timer !== null) clearTimeout(timer)
      timer = null
    },
  }
}
