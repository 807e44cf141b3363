// Hover looks follow the pointer, not the content beneath it. A live message slides the lists
// under a pointer that has not moved: the card now beneath it would take the hover look, and
// animate into it while the card that had it animates out, at every message of a busy stream.
// From a live change until the pointer moves again, the lists show no hover look (a click still
// reaches the card beneath the pointer).
import { ref } from 'vue'

/** Whether the lists moved under the pointer since it last moved. */
export const pointerResting = ref(false)

let lastAt = null

/** The lists took live changes: what lies beneath the pointer may have moved. */
export function listsMoved() {
  if (!pointerResting.value) pointerResting.value = true
}

function onPointerMove(event) {
  // The engine may repeat the last position after a layout; only a new position is a move.
  const at = `${event.screenX},${event.screenY}`
  if (at === lastAt) return
  lastAt = at
  if (pointerResting.value) pointerResting.value = false
}

if (typeof document !== 'undefined') {
  document.addEventListener('pointermove', onPointerMove, { passive: true })
}
