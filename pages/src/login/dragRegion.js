// The sign-in window has no frame: pressing on the page's empty areas (elements marked
// data-drag-region) and moving the pointer moves the window. Controls inside a region keep their
// own clicks, and a press that does not move stays a click.
import { startDragging } from '../bridge.js'

const THRESHOLD_PX = 4
const INTERACTIVE = 'button, input, textarea, select, a, label, [contenteditable]'

/** A mousedown handler for the region's root element. */
export function dragOnPress(event) {
  if (event.button !== 0) return
  const target = event.target
  if (!(target instanceof Element)) return
  if (target.closest(INTERACTIVE) || !target.closest('[data-drag-region]')) return
  const startX = event.screenX
  const startY = event.screenY
  const doc = target.ownerDocument
  const stop = () => {
    doc.removeEventListener('mousemove', move)
    doc.removeEventListener('mouseup', stop)
  }
  const move = (e) => {
    if ((e.buttons & 1) === 0) return stop()
    if (Math.abs(e.screenX - startX) <= THRESHOLD_PX && Math.abs(e.screenY - startY) <= THRESHOLD_PX) {
      return
    }
    stop()
    startDragging().catch(() => {
      // The window manager may refuse the move; the window then stays where it is.
    })
  }
  doc.addEventListener('mousemove', move)
  doc.addEventListener('mouseup', stop)
}
