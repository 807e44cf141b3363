// The one module that talks to the native shell. Every other module goes through the functions
// below, so tests can swap this file for a fake and the rest of the pages never see WebKit.
//
// Page -> native: window.webkit.messageHandlers.velmora.postMessage({cmd, args}), or the JSON
// text of it in pieces for calls that carry bytes (postPieces), answers with a promise
// (WebKitGTK >= 2.40) that resolves with the command's JSON value or rejects with its error text.
// Native -> page: the shell calls window.__velmoraEvent(name, payload) once for each event, in
// the order the events were sent (events that wait together reach the page in one call of the
// shell's, which makes these calls in turn), and only for events this page listens to: the first listener
// of an event tells the shell with "plugin:event|listen", the last one to go with
// "plugin:event|unlisten".

import { carriesBytes } from './bytes_text.js'
import { bound } from './drawn_text.js'
import { messagePieces } from './message_text.js'

const HANDLER_NAME = 'velmora'
const NOT_NATIVE_TEXT = 'Velmora native bridge is not available'

/** @type {Map<string, Array<{handler: Function}>>} */
const listeners = new Map()
/** @type {Map<string, Promise<void>>} the shell's registration of each event listened to */
const registrations = new Map()

function messageHandler() {
  const webkit = globalThis.window?.webkit
  return webkit?.messageHandlers?.[HANDLER_NAME] ?? null
}

// The pages show an error as the command's text, bounded as every text from the native side is
// in what it costs to draw (drawn_text.js). WebKit rejects with an Error whose
// message is the text the shell gave; a fake or an older engine may reject with the bare string.
function errorText(reason) {
  if (typeof reason === 'string') return bound(reason)
  if (reason && typeof reason.message === 'string') return bound(reason.message)
  return bound(String(reason))
}

// postMessage clones its argument, and a Vue reactive proxy cannot be cloned. A JSON round trip
// also turns byte arrays (Uint8Array) into the plain number lists that the commands expect and
// drops undefined members, exactly as the native side would read them.
function plainArgs(args) {
  if (args === undefined || args === null) return {}
  const text = JSON.stringify(args, (_key, value) =>
    ArrayBuffer.isView(value) && !(value instanceof DataView) ? Array.from(value) : value,
  )
  return JSON.parse(text)
}

/** True when the page runs inside the Velmora shell. */
export function isNative() {
  return messageHandler() !== null
}

/**
 * Invokes a native command or shell facility.
 * @param {string} cmd command name, e.g. "get_session" or "plugin:app|version"
 * @param {object} [args] argument object; keys are sent as given. Uint8Array and Blob members (at
 *   the top level) go as arrays of numbers 0..255; a Uint8Array is handed over: its buffer is
 *   moved off the page's thread, which leaves the caller's array empty.
 * @returns {Promise<any>} the command's JSON answer; rejects with the error text (a string)
 */
export async function invoke(cmd, args = {}) {
  const handler = messageHandler()
  if (handler === null) throw NOT_NATIVE_TEXT
  if (carriesBytes(args)) return postPieces(handler, cmd, args)
  let message
  try {
    message = { cmd, args: plainArgs(args) }
  } catch (err) {
    throw errorText(err)
  }
  try {
    return bound(await handler.postMessage(message))
  } catch (err) {
    throw errorText(err)
  }
}

// A call that carries bytes goes as the JSON text of {cmd, args}, written off the page's thread
// and posted in pieces, each a text: PIECE, the call's name, a line feed and the piece; the
// last one starts with LAST_PIECE instead, and its answer is the command's. Names differ from
// page load to page load, so pieces a reloaded page left behind never join a new call.
const PIECE = '\u0001'
const LAST_PIECE = '\u0002'
const PAGE_LOAD = Math.random().toString(36).slice(2, 10)
let nextCall = 1

// Lets the page handle what waits (input, timers, paint) before the next piece is posted.
function nextTask() {
  if (typeof MessageChannel !== 'function') return new Promise((resolve) => setTimeout(resolve, 0))
  return new Promise((resolve) => {
    const channel = new MessageChannel()
    channel.port1.onmessage = () => {
      channel.port1.close()
      resolve()
    }
    channel.port2.postMessage(null)
  })
}

async function postPieces(handler, cmd, args) {
  const call = `${PAGE_LOAD}.${nextCall++}`
  try {
    // The pieces go one a task, without waiting for the shell to take each; the last one only
    // once it took all the others, so a call it refused part of is never run.
    const taken = []
    let held = null
    for await (const piece of messagePieces(cmd, args)) {
      if (held !== null) {
        const answer = handler.postMessage(`${PIECE}${call}\n${held}`)
        answer.catch(() => {
          // Only marks the rejection as handled for now: Promise.all below awaits every answer,
          // and a refusal fails the call there.
        })
        taken.push(answer)
        await nextTask()
      }
      held = piece
    }
    await Promise.all(taken)
    return bound(await handler.postMessage(`${LAST_PIECE}${call}\n${held ?? ''}`))
  } catch (err) {
    throw errorText(err)
  }
}

function dispatchEvent(name, payload) {
  const entries = listeners.get(name)
  if (!entries) return
  const bounded = bound(payload)
  // A handler may unlisten (itself or another) while the event is being delivered; iterate over
  // a copy so that every handler registered when the event arrived still sees it once.
  for (const entry of [...entries]) {
    try {
      entry.handler({ event: name, payload: bounded })
    } catch (err) {
      // One broken listener must not starve the others of this event.
      console.error(`listener for ${name} failed:`, err)
    }
  }
}

// Best effort: outside the shell, or where the shell refuses, events handed to
// window.__velmoraEvent directly still reach the listeners.
function tellShell(cmd, event) {
  const handler = messageHandler()
  if (handler === null) return Promise.resolve()
  try {
    // Posted at once, so that it reaches the shell before any command called after listen().
    return Promise.resolve(handler.postMessage({ cmd, args: { event } })).then(
      () => {},
      () => {},
    )
  } catch {
    return Promise.resolve()
  }
}

function installEventEntry() {
  const win = globalThis.window
  if (win) win.__velmoraEvent = dispatchEvent
}

installEventEntry()

/**
 * Registers a handler for a native event. Handlers receive {event, payload}, in the order the
 * shell sent the events; handlers of one event run in the order they were registered.
 * @returns {Promise<() => void>} resolves, once the shell sends this event to the page, with a
 *   function that removes this registration
 */
export function listen(event, handler) {
  if (typeof handler !== 'function') {
    return Promise.reject(`listen(${event}): handler is not a function`)
  }
  const entry = { handler }
  let entries = listeners.get(event)
  if (!entries) {
    entries = []
    listeners.set(event, entries)
    registrations.set(event, tellShell('plugin:event|listen', event))
  }
  entries.push(entry)
  const registered = registrations.get(event)
  const unlisten = () => {
    const current = listeners.get(event)
    if (!current) return
    const index = current.indexOf(entry)
    if (index >= 0) current.splice(index, 1)
    if (current.length === 0) {
      listeners.delete(event)
      registrations.delete(event)
      tellShell('plugin:event|unlisten', event)
    }
  }
  return registered.then(() => unlisten)
}

/** Starts a native move-drag of the calling window (frameless windows' drag regions). */
export function startDragging() {
  return invoke('plugin:window|start_dragging')
}

/** Opens an http, https, mailto or tel URL in the system browser; other schemes are refused. */
export function openUrl(url) {
  return invoke('plugin:opener|open_url', { url })
}

/**
 * Shows a system notification. A click on it reaches onNotificationClick with the same tag.
 * `replaces` names the tag of a notification shown before: while that one is still on screen it
 * is changed in place (taking the new tag) rather than joined by another.
 * @param {{title: string, body: string, tag?: string, replaces?: string}} notification
 */
export function notify({ title, body, tag, replaces } = {}) {
  const args = { title, body }
  if (tag !== undefined && tag !== null) args.tag = String(tag)
  if (replaces !== undefined && replaces !== null) args.replaces = String(replaces)
  return invoke('plugin:notification|notify', args)
}

/**
 * Registers a handler for clicks on this window's system notifications.
 * @param {(tag: string|null) => void} handler receives the tag given to notify(), or null
 * @returns {Promise<() => void>} unlisten function
 */
export function onNotificationClick(handler) {
  return listen('notification:click', ({ payload }) => {
    const tag = payload && payload.tag !== undefined ? payload.tag : null
    handler(tag)
  })
}

/**
 * Whether the program may show system notifications: "granted", "denied" or "default".
 * @returns {Promise<string>}
 */
export function notificationPermission() {
  return invoke('plugin:notification|permission')
}

/**
 * Asks for permission to show system notifications.
 * @returns {Promise<string>} the permission afterwards: "granted", "denied" or "default"
 */
export function requestNotificationPermission() {
  return invoke('plugin:notification|request_permission')
}

/**
 * Tells the program that this page no longer wants the picture it asked for at `address` (an
 * app:// picture route): the program stops fetching it, and the load ends as failed.
 */
export function dropPicture(address) {
  return invoke('plugin:picture|drop', { address })
}

/**
 * Asks the program to play a new-message sound: "chime", "urgent", "boy" or "girl". Answers as
 * soon as the sound is started; the sound plays outside the page.
 */
export function playSound(sound) {
  return invoke('plugin:sound|play', { sound })
}

/**
 * Has the program's window say `text` to screen readers itself, as a notification it shows: the
 * screen reader of older desktops (Orca 43) ignores what a page adds to a live region.
 */
export function announceNatively(text) {
  return invoke('plugin:a11y|announce', { text })
}

/** The application version, e.g. "0.12.2". */
export function appVersion() {
  return invoke('plugin:app|version')
}

// ---- application updater ----
// A found release travels as a plain object with the native side's handle in `rid`.

/**
 * Asks the updater for a newer release. Resolves with null when there is none, else with
 * {rid, version, currentVersion, date, body, rawJson}.
 */
export function checkUpdate(timeoutMs) {
  return invoke('plugin:updater|check', { timeout: timeoutMs })
}

/**
 * Downloads, verifies and installs a release found by checkUpdate. `onEvent` receives
 * {event: "Started"|"Progress"|"Finished", data} in order.
 */
export async function downloadAndInstallUpdate(update, onEvent) {
  const unlisten = await listen('updater:progress', ({ payload }) => {
    if (payload && payload.rid === update.rid) onEvent(payload)
  })
  try {
    return await invoke('plugin:updater|download_and_install', { rid: update.rid })
  } finally {
    unlisten()
  }
}

/** Frees the native side's handle of a release. */
export function releaseUpdate(update) {
  return invoke('plugin:updater|release', { rid: update.rid })
}
