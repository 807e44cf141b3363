// Focus for modal layers (the reader, the account centre, the poster, the update dialog, the WeChat
// panel): focus moves in when a layer opens, Tab stays inside while it is open, Escape closes the
// topmost layer only, and focus goes back to what opened it.
import { createFocusTrap } from 'focus-trap'
import { tabbable } from 'tabbable'
import { onBeforeUnmount, toValue, watch } from 'vue'

// One stack for every layer, so a dialog over a dialog pauses the trap below it.
const trapStack = []
// Open layers with an Escape action, topmost last.
const escapeLayers = []
// Open layers, topmost last: {el, tabbableOptions}.
const tabLayers = []

// Tab and Shift+Tab inside the topmost layer move along its own order of controls, the one the
// trap wraps round at its ends. Left to the engine, a press would skip what WebKit does not reach
// by Tab (a colour field) while the trap still counts it, and focus would stay where it was.
function onTabKey(event) {
  if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey || event.isComposing) return
  const top = tabLayers[tabLayers.length - 1]
  if (!top) return
  const order = tabbable(top.el, top.tabbableOptions)
  const at = order.indexOf(document.activeElement)
  // Focus on the layer itself or on no control of it: the trap brings it to an end of the order.
  if (at < 0) return
  const next = order[(at + (event.shiftKey ? order.length - 1 : 1)) % order.length]
  event.preventDefault()
  event.stopImmediatePropagation()
  next.focus()
}

function pushTabLayer(layer) {
  if (tabLayers.length === 0) window.addEventListener('keydown', onTabKey, true)
  tabLayers.push(layer)
}

function popTabLayer(layer) {
  const at = tabLayers.lastIndexOf(layer)
  if (at >= 0) tabLayers.splice(at, 1)
  if (tabLayers.length === 0) window.removeEventListener('keydown', onTabKey, true)
}

function onEscapeKey(event) {
  if (event.key !== 'Escape' || event.isComposing) return
  const top = escapeLayers[escapeLayers.length - 1]
  if (!top) return
  // Caught in the capture phase so the layers underneath never see this key.
  event.preventDefault()
  event.stopImmediatePropagation()
  top()
}

function pushEscape(action) {
  if (escapeLayers.length === 0) window.addEventListener('keydown', onEscapeKey, true)
  escapeLayers.push(action)
}

function popEscape(action) {
  const at = escapeLayers.lastIndexOf(action)
  if (at >= 0) escapeLayers.splice(at, 1)
  if (escapeLayers.length === 0) window.removeEventListener('keydown', onEscapeKey, true)
}

/**
 * Traps focus in `container` (a template ref) while `open` (ref or getter; default: while the
 * container is mounted) holds.
 *   onEscape       called when Escape is pressed and this layer is the topmost
 *   initialFocus   element, selector or getter for where focus lands; default: the first control
 *   keepOpener     (opener) => whether the opener still stands for what it opened (default: yes)
 *   returnFocus    (opener or null) => where focus goes when the opener has left the document
 *                  or no longer stands for it; false (or nothing) to place focus itself
 *   tabbableOptions passed to focus-trap (tests without layout use displayCheck 'none')
 */
export function useDialogFocus(container, options = {}) {
  const { onEscape, initialFocus, keepOpener, returnFocus, tabbableOptions } = options
  let trap = null
  let tabLayer = null
  const escapeAction = () => onEscape?.()

  function activate(el) {
    trap = createFocusTrap(el, {
      trapStack,
      initialFocus: initialFocus === undefined ? undefined : () => toValue(initialFocus),
      fallbackFocus: el,
      escapeDeactivates: false,
      // Clicks outside stay the dialog's own business (an overlay click may close it).
      allowOutsideClick: true,
      // An opener that has gone (a menu item whose menu closed as it opened the layer) leaves
      // focus on the body; neither is a place to go back to, nor is one that now shows something
      // else.
      setReturnFocus: (previous) => {
        const opener = previous?.isConnected && previous !== previous.ownerDocument.body ? previous : null
        if (opener && (keepOpener?.(opener) ?? true)) return opener
        return returnFocus?.(opener) ?? false
      },
      tabbableOptions,
    })
    // A layer without a focusable control of its own still takes focus on its container.
    if (!el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1')
    trap.activate()
    tabLayer = { el, tabbableOptions }
    pushTabLayer(tabLayer)
    if (onEscape) pushEscape(escapeAction)
  }

  function deactivate() {
    if (!trap) return
    const closing = trap
    trap = null
    popTabLayer(tabLayer)
    tabLayer = null
    if (onEscape) popEscape(escapeAction)
    closing.deactivate()
  }

  watch(
    () => {
      const el = toValue(container)
      const shown = options.open === undefined ? true : toValue(options.open)
      return shown && el ? el : null
    },
    (el) => {
      deactivate()
      if (el) activate(el)
    },
    { flush: 'post', immediate: true },
  )
  onBeforeUnmount(deactivate)

  return { deactivate }
}
