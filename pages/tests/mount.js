// Small mounting helpers for the component tests (no test-utils dependency).
import { createApp, h, nextTick } from 'vue'

/** Mounts `component` with `props` into a fresh element; returns {el, unmount}. */
export function mount(component, props = {}) {
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp({ render: () => h(component, props) })
  app.mount(el)
  return {
    el,
    unmount() {
      app.unmount()
      el.remove()
    },
  }
}

/** Lets pending promise callbacks and the re-render after them run. */
export async function flush() {
  for (let i = 0; i < 20; i++) await Promise.resolve()
  await nextTick()
}

/** Types into an input as a user would: sets the value and fires "input". */
export async function type(input, value) {
  input.value = value
  input.dispatchEvent(new Event('input'))
  await nextTick()
}

export async function click(el) {
  el.click()
  await flush()
}

export const text = (el) => el?.textContent.trim() ?? null

/** A button in the document holding focus, as the control that opens a dialog would. */
export function focusedOpener() {
  const button = document.createElement('button')
  document.body.appendChild(button)
  button.focus()
  return button
}
