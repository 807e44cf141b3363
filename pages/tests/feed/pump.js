// Shared by the feed, alert and account tests: fresh store modules per test, scripted command
// answers and a pump that delivers stream events the way the shell does.
import { vi } from 'vitest'

/**
 * Loads fresh copies of the page modules (module-level state starts over) together with the
 * fake bridge instance they use.
 */
export async function loadFresh() {
  vi.resetModules()
  const { fakeBridge } = await import('../fake_bridge.js')
  fakeBridge.reset()
  const store = await import('../stores.js')
  // The frames that follow: a burst's timeline takes its turn a frame after its list.
  flushLiveEvents = () => {
    do store.flushNewsEvents()
    while (store.newsEventsPending())
  }
  const prefs = await import('../../src/alerts/prefs.js')
  const sounds = await import('../../src/alerts/sounds.js')
  const chain = await import('../../src/alerts/chain.js')
  return { fake: fakeBridge, store, prefs, sounds, chain }
}

/** A promise with its settle functions, for answers that arrive when the test says so. */
export function deferred() {
  let resolve
  let reject
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

/** Lets every pending promise callback run. */
export async function settle() {
  for (let i = 0; i < 10; i += 1) await Promise.resolve()
}

/** A message as the commands give it; created a minute ago unless told otherwise. */
export function msg(id, fields = {}) {
  return {
    id,
    title: `title ${id}`,
    body: `body ${id}`,
    link: null,
    channel_id: 1,
    level: 'normal',
    images: [],
    cover: null,
    audio: null,
    is_recalled: false,
    created_at: new Date(Date.now() - 60_000).toISOString(),
    ...fields,
  }
}

export const ids = (list) => list.map((m) => m.id)

export function range(from, to) {
  const out = []
  for (let id = from; id <= to; id += 1) out.push(id)
  return out
}

// The live events of the store loadFresh loaded wait for a frame; pump lets that frame come.
let flushLiveEvents = () => {}

/** Delivers stream events in order, as the shell would, and the page's next frame after them. */
export function pump(fake, ...events) {
  for (const event of events) fake.emit('news:event', event)
  flushLiveEvents()
}

/** Commands sent so far, without the badge updates that follow every list change. */
export const commandsOf = (fake) => fake.calls.filter((c) => c.cmd !== 'set_bubble_badge').map((c) => c.cmd)
