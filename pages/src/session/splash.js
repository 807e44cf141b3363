// The splash window stays up until the main page has its first answer, and for at least this
// long after the root component was set up, so a fast start does not flash the splash away.
import { commandApi } from '../api.js'

export const SPLASH_MIN_MS = 1100

const defaultClock = {
  now: () => performance.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
}

/**
 * Waits until SPLASH_MIN_MS have passed since `startedAt` (monotonic milliseconds), then asks the
 * shell to close the splash and show the main window. A failure is ignored: the shell's own
 * fallback closes the splash anyway.
 */
export async function finishSplashAfter(startedAt, clock = defaultClock) {
  const wait = Math.max(0, SPLASH_MIN_MS - (clock.now() - startedAt))
  if (wait > 0) await clock.sleep(wait)
  try {
    await commandApi.finishSplash()
  } catch {
    // ignored on purpose, see above
  }
}
