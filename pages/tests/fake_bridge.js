// The page tests' native side. The pages under test use src/bridge.js itself; importing this
// module puts a stand-in for WebKit's script-message handler under it, which records each call
// as the native side receives it ({cmd, args} after the bridge's JSON round trip; a call that
// carries bytes is put together from its pieces, its bytes as number lists), answers from a
// per-command table, and notes which events the pages listen to. Events reach the pages through
// window.__velmoraEvent, as the shell delivers them.

// One state for every instance of this module: a test that resets its modules gets a fresh copy
// of this file for the code under test, and must still see the same calls and answers.
const state = (globalThis.__velmoraFakeBridgeState ??= {
  calls: [],
  answers: new Map(),
  listening: new Set(),
  pieces: new Map(),
  said: [],
})

const PIECE = '\u0001'

async function receive({ cmd, args }) {
  if (cmd === 'plugin:event|listen') {
    state.listening.add(args.event)
    return null
  }
  if (cmd === 'plugin:event|unlisten') {
    state.listening.delete(args.event)
    return null
  }
  // What the window says to screen readers goes beside almost every message the page shows.
  if (cmd === 'plugin:a11y|announce') {
    state.said.push(args.text)
    return null
  }
  state.calls.push({ cmd, args })
  const answer = state.answers.get(cmd)
  return answer ? answer(args) : null
}

// A piece is a mark, the call's name, a line feed and a slice of the call's JSON text; the last
// piece's answer is the call's.
async function receivePiece(text) {
  const eol = text.indexOf('\n')
  const call = text.slice(1, eol)
  const held = (state.pieces.get(call) ?? '') + text.slice(eol + 1)
  if (text[0] === PIECE) {
    state.pieces.set(call, held)
    return null
  }
  state.pieces.delete(call)
  return receive(JSON.parse(held))
}

globalThis.window.webkit = {
  messageHandlers: {
    velmora: {
      // WebKit hands the native side a copy of what the page posted.
      postMessage: (message) =>
        typeof message === 'string' ? receivePiece(message) : receive(structuredClone(message)),
    },
  },
}

export const fakeBridge = {
  /** What the window was asked to say to screen readers, in order. */
  get said() {
    return state.said
  },
  /**
   * Every call so far, as {cmd, args}, in call order; listening to events and what the window
   * says (said) not included.
   */
  get calls() {
    return state.calls
  },
  /** The calls of one command. */
  callsOf(cmd) {
    return state.calls.filter((call) => call.cmd === cmd)
  },
  /**
   * Sets the answer of a command: a value, or a function of the args that returns a value or a
   * promise, or throws (the call then fails with what it threw). Unset commands answer null.
   */
  answer(cmd, answer) {
    state.answers.set(cmd, typeof answer === 'function' ? answer : () => answer)
  },
  /** Delivers one event to the page, as the shell would: its payload as JSON. */
  emit(event, payload = null) {
    globalThis.window.__velmoraEvent?.(event, JSON.parse(JSON.stringify(payload)))
  },
  /** Whether the pages told the shell they listen to an event. */
  listens(event) {
    return state.listening.has(event)
  },
  reset() {
    state.calls = []
    state.said = []
    state.answers.clear()
    state.listening.clear()
    state.pieces.clear()
  },
}
