// Stands in for src/bridge.js in page tests:
//   vi.mock('../src/bridge.js', () => import('./fake_bridge.js'))
// It records every invoke, answers from a per-command table and emits events on request.

// One state for every instance of this module: a test that resets its modules gets a fresh copy
// of this file for the code under test, and must still see the same calls and answers.
const state = (globalThis.__velmoraFakeBridgeState ??= {
  calls: [],
  answers: new Map(),
  listeners: new Map(),
  native: true,
})

export const fakeBridge = {
  /** Every invoke so far, as {cmd, args}, in call order. */
  get calls() {
    return state.calls
  },
  /** The calls of one command. */
  callsOf(cmd) {
    return state.calls.filter((call) => call.cmd === cmd)
  },
  /**
   * Sets the answer of a command: a value, or a function of the args that returns a value or a
   * promise, or throws (the invoke then rejects with what it threw). Unset commands answer null.
   */
  answer(cmd, answer) {
    state.answers.set(cmd, typeof answer === 'function' ? answer : () => answer)
  },
  /** Delivers one event to the listeners, as the shell would. */
  emit(event, payload = null) {
    for (const handler of [...(state.listeners.get(event) ?? [])]) handler({ event, payload })
  },
  listenerCount(event) {
    return state.listeners.get(event)?.length ?? 0
  },
  setNative(native) {
    state.native = native
  },
  reset() {
    state.calls = []
    state.answers.clear()
    state.listeners.clear()
    state.native = true
  },
}

export async function invoke(cmd, args = {}) {
  state.calls.push({ cmd, args })
  const answer = state.answers.get(cmd)
  return answer ? answer(args) : null
}

export function listen(event, handler) {
  const handlers = state.listeners.get(event) ?? []
  handlers.push(handler)
  state.listeners.set(event, handlers)
  return Promise.resolve(() => {
    const index = handlers.indexOf(handler)
    if (index >= 0) handlers.splice(index, 1)
  })
}

export const startDragging = () => invoke('plugin:window|start_dragging')
export const openUrl = (url) => invoke('plugin:opener|open_url', { url })
export const notify = ({ title, body, tag } = {}) =>
  invoke('plugin:notification|notify', tag == null ? { title, body } : { title, body, tag })
export const onNotificationClick = (handler) =>
  listen('notification:click', ({ payload }) => handler(payload?.tag ?? null))
export const notificationPermission = () => invoke('plugin:notification|permission')
export const requestNotificationPermission = () => invoke('plugin:notification|request_permission')
export const appVersion = () => invoke('plugin:app|version')
export const isNative = () => state.native
export const checkUpdate = (timeout) => invoke('plugin:updater|check', { timeout })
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
export const releaseUpdate = (update) => invoke('plugin:updater|release', { rid: update.rid })
