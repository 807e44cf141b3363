import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { mount } from '../mount.js'
import { useDialogFocus } from '../../src/ui/dialog_focus.js'

// happy-dom lays nothing out, so visibility is not checked here.
const tabbableOptions = { displayCheck: 'none' }

// A layer with two buttons (or the controls `children` makes); `open` is driven from the test.
function layer(name, open, onEscape, extra = {}) {
  const { children, ...options } = extra
  return defineComponent({
    setup() {
      const box = ref(null)
      useDialogFocus(box, { open, onEscape, tabbableOptions, ...options })
      return () =>
        open.value
          ? h(
              'div',
              { ref: box, role: 'dialog', 'data-name': name },
              children?.(name) ?? [
                h('button', { id: `${name}-first` }, 'first'),
                h('button', { id: `${name}-last` }, 'last'),
              ],
            )
          : null
    },
  })
}

const frames = async () => {
  // Initial focus and the return of focus each wait a tick of their own.
  for (let i = 0; i < 3; i++) {
    await new Promise((resolve) => setTimeout(resolve, 20))
    await nextTick()
  }
}

const press = (key, init = {}) =>
  document.activeElement.dispatchEvent(
    new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }),
  )

let mounted = []
afterEach(() => {
  mounted.forEach((m) => m.unmount())
  mounted = []
  document.body.innerHTML = ''
})

function opener() {
  const button = document.createElement('button')
  button.id = 'opener'
  document.body.appendChild(button)
  button.focus()
  return button
}

describe('useDialogFocus', () => {
  it('takes focus on open, keeps Tab inside, and gives it back on close', async () => {
    const button = opener()
    const open = ref(false)
    mounted.push(mount(layer('a', open, () => (open.value = false))))
    open.value = true
    await frames()
    expect(document.activeElement.id).toBe('a-first')

    document.getElementById('a-last').focus()
    press('Tab')
    await frames()
    expect(document.activeElement.id).toBe('a-first')
    press('Tab', { shiftKey: true })
    await frames()
    expect(document.activeElement.id).toBe('a-last')

    press('Escape')
    await frames()
    expect(open.value).toBe(false)
    expect(document.activeElement).toBe(button)
  })

  // The engine's own Tab skips a colour field while the trap counts it among the controls: each
  // press must land on the next control of the trap's order, the colour field too.
  it('moves Tab and Shift+Tab along every control, a colour field included, round at the ends', async () => {
    opener()
    const open = ref(false)
    const children = (name) => [
      h('button', { id: `${name}-card` }, 'card'),
      h('input', { id: `${name}-colour`, type: 'color' }),
      h('button', { id: `${name}-skipped`, tabindex: '-1' }, 'not a stop'),
      h('button', { id: `${name}-close` }, 'close'),
    ]
    mounted.push(mount(layer('a', open, () => (open.value = false), { children })))
    open.value = true
    await frames()
    expect(document.activeElement.id).toBe('a-card')
    const presses = [
      [{}, 'a-colour'],
      [{}, 'a-close'],
      [{}, 'a-card'],
      [{ shiftKey: true }, 'a-close'],
      [{ shiftKey: true }, 'a-colour'],
      [{ shiftKey: true }, 'a-card'],
    ]
    for (const [init, to] of presses) {
      const event = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true, ...init })
      document.activeElement.dispatchEvent(event)
      expect(event.defaultPrevented).toBe(true)
      expect(document.activeElement.id).toBe(to)
    }
  })

  it('lets Escape close only the topmost layer, then the one below', async () => {
    opener()
    const lower = ref(true)
    const upper = ref(false)
    const closeLower = vi.fn(() => (lower.value = false))
    mounted.push(mount(layer('lower', lower, closeLower)))
    await frames()
    mounted.push(mount(layer('upper', upper, () => (upper.value = false))))
    upper.value = true
    await frames()
    expect(document.activeElement.id).toBe('upper-first')

    const below = vi.fn()
    window.addEventListener('keydown', below)
    press('Escape')
    await frames()
    expect(upper.value).toBe(false)
    expect(closeLower).not.toHaveBeenCalled()
    expect(below).not.toHaveBeenCalled()
    expect(document.activeElement.id).toBe('lower-first')

    press('Escape')
    await frames()
    expect(lower.value).toBe(false)
    window.removeEventListener('keydown', below)
  })

  // A menu item opens the layer and leaves with its menu: gone before or after the layer opens.
  it.each([
    ['after the layer opened', false],
    ['before the layer opened', true],
  ])('falls back when the opener has left the document %s', async (_when, early) => {
    const button = opener()
    const other = document.createElement('button')
    other.id = 'fallback'
    document.body.appendChild(other)
    const open = ref(false)
    mounted.push(mount(layer('a', open, () => (open.value = false), { returnFocus: () => other })))
    if (early) button.remove()
    open.value = true
    await frames()
    button.remove()
    press('Escape')
    await frames()
    expect(document.activeElement).toBe(other)
  })

  it('ends the trap and the Escape action when the component goes', async () => {
    opener()
    const open = ref(true)
    const onEscape = vi.fn()
    const m = mount(layer('a', open, onEscape))
    await frames()
    m.unmount()
    const seen = vi.fn()
    window.addEventListener('keydown', seen)
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    expect(onEscape).not.toHaveBeenCalled()
    expect(seen).toHaveBeenCalled()
    window.removeEventListener('keydown', seen)
  })
})
