// Retries for the configuration reads of the sign-in screen, which run while a freshly started
// service (or a flaky network) may not answer yet.

const ATTEMPTS = 3
const BASE_WAIT_MS = 800

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

/**
 * Runs `call` up to three times: after failure k (k = 1, 2) it waits 800 x k ms and tries again;
 * after the third failure it rejects with that failure's error.
 * @template T
 * @param {() => Promise<T>} call
 * @returns {Promise<T>}
 */
export async function withRetry(call) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await call()
    } catch (err) {
      if (attempt >= ATTEMPTS) throw err
      await sleep(BASE_WAIT_MS * attempt)
    }
  }
}
