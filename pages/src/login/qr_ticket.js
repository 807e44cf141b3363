// A WeChat QR ticket and the polling of its status, shared by the sign-in panel and the account
// centre's binding. The status is "idle" (no ticket asked for), "loading", "pending" (code
// shown), "scanning", "expired" or "failed" (no ticket could be made).
//
// Each ticket request and each run of polling takes a new number. An answer that comes back
// after a newer request, a cancel, the end of its polling or dispose() is dropped: a stale
// ticket never starts polling again, and a late status never undoes a later state.
import { reactive } from 'vue'
import { commandApi, errorText } from '../api.js'
import { announce } from '../ui/announce.js'

export const POLL_INTERVAL_MS = 2000
const NO_PICTURE_TEXT = '二维码暂不可用，可在浏览器中打开扫码页'
const EXPIRED_TEXT = '二维码已失效，请刷新'
const FAILED_TEXT = '二维码获取失败，请重试'

/**
 * A failure as the panel says it: the service's own refusals are Chinese and stay; a transport
 * error from below (English, for the log) becomes the panel's plain text.
 */
export function ticketFailureText(text, fallback = FAILED_TEXT) {
  return /\p{Script=Han}/u.test(text ?? '') ? text : fallback
}

/**
 * @param {object} options
 * @param {() => Promise<object>} options.requestTicket asks the service for a ticket
 * @param {(answer: object) => boolean} options.isConfirmed whether a status answer ends the ticket
 *   in success
 * @param {(answer: object) => void | Promise<void>} options.onConfirmed runs once polling stopped
 * @param {(text: string) => void} [options.onError] a ticket that could not be made, or a failed
 *   simulated scan
 * @param {string[]} options.clearOnRefresh what a refresh empties at once, of "ticket",
 *   "imageUrl", "pageUrl" and "detail"; the rest stays until the new ticket arrives
 * @param {string} [options.initialStatus]
 */
export function useQrTicket({
  requestTicket,
  isConfirmed,
  onConfirmed,
  onError = () => {},
  clearOnRefresh,
  initialStatus = 'idle',
}) {
  const qr = reactive({ ticket: '', imageUrl: '', pageUrl: '', detail: '', status: initialStatus })
  let pollTimer = null
  let ticketRequest = 0
  let pollRun = 0
  let disposed = false

  function stopPolling() {
    if (pollTimer !== null) clearInterval(pollTimer)
    pollTimer = null
    pollRun++
  }

  function startPolling() {
    stopPolling()
    if (!disposed) pollTimer = setInterval(poll, POLL_INTERVAL_MS)
  }

  async function refresh() {
    stopPolling()
    const request = ++ticketRequest
    qr.status = 'loading'
    for (const key of clearOnRefresh) qr[key] = ''
    try {
      const answer = await requestTicket()
      if (disposed || request !== ticketRequest) return
      qr.ticket = answer?.ticket ?? ''
      qr.imageUrl = answer?.qr_image_url || ''
      qr.pageUrl = answer?.qr_page_url || ''
      qr.detail = qr.imageUrl ? '' : NO_PICTURE_TEXT
      qr.status = 'pending'
      startPolling()
    } catch (err) {
      if (disposed || request !== ticketRequest) return
      const text = ticketFailureText(errorText(err))
      qr.status = 'failed'
      qr.detail = text
      // Said in the layer that shows the panel (a modal one hides the card's error line).
      announce(text)
      onError(text)
    }
  }

  // The timer does not wait for the previous answer; the run number keeps late answers out.
  async function poll() {
    if (!qr.ticket) return
    const run = pollRun
    let answer
    try {
      answer = await commandApi.wechatStatus(qr.ticket)
    } catch {
      return // polling errors are silent; the next tick asks again
    }
    if (disposed || run !== pollRun || !answer) return
    if (isConfirmed(answer)) {
      stopPolling()
      await onConfirmed(answer)
    } else if (answer.status === 'scanning') {
      qr.status = 'scanning'
    } else if (['expired', 'cancelled', 'failed'].includes(answer.status)) {
      stopPolling()
      qr.status = 'expired'
      qr.detail = answer.detail || EXPIRED_TEXT
      announce(qr.detail)
    }
  }

  /** Drops the ticket, and with it a ticket request still on its way. */
  function cancel() {
    stopPolling()
    ticketRequest++
    Object.assign(qr, { ticket: '', imageUrl: '', pageUrl: '', detail: '', status: 'idle' })
  }

  // The sign-in or binding itself arrives through the next poll.
  async function mockConfirm() {
    if (!qr.ticket) return
    try {
      await commandApi.wechatMockConfirm(qr.ticket, null)
    } catch (err) {
      if (disposed) return
      const text = ticketFailureText(errorText(err), '模拟扫码失败，请重试')
      announce(text)
      onError(text)
    }
  }

  /** Ends polling for good: nothing that answers afterwards starts it again. */
  function dispose() {
    disposed = true
    stopPolling()
  }

  return { qr, refresh, poll, cancel, mockConfirm, stopPolling, dispose }
}
