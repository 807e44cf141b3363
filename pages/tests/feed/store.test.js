import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { watch } from 'vue'
import { commandsOf, deferred, ids, loadFresh, msg, pump, range, settle } from './pump.js'
import '../fake_bridge.js'
import { FRAME_STAND_IN_MS } from '../../src/feed/live.js'
import { BURST_GAP_MS } from '../../src/alerts/chain.js'
import { searchTextOf } from '../../src/feed/search_text_of.js'

const NOW = new Date(2025, 0, 8, 10, 0, 0) // Wednesday; the week's Monday is 6 January
// The one timer of a standing workspace: the day check behind the today count.
const WORKSPACE_TIMERS = 1

let fake
let store

const rows = (from, to, fields) => range(from, to).map((id) => msg(id, fields))

function answerHistory(pages) {
  // pages: the rows answered to consecutive fetch_history calls
  let call = 0
  fake.answer('fetch_history', () => pages[Math.min(call++, pages.length - 1)])
}

async function signedIn({ cached = [], first = [], channels = [], username = 'ann' } = {}) {
  store.session.value = { server_url: 'https://s.example', logged_in: true, username }
  fake.answer('fetch_channels', channels)
  fake.answer('local_history', cached)
  fake.answer('library_ids', { saved: [], later: [] })
  answerHistory([first])
  await store.initWorkspace()
}

beforeEach(async () => {
  vi.useFakeTimers({ now: NOW })
  localStorage.clear()
  ;({ fake, store } = await loadFresh())
  // With the main window in the background every alert reaches the bubble toast, which names
  // the message: the toasts tell which messages were alerted.
  fake.answer('main_window_active', false)
  fake.answer('show_bubble_toast', true)
})

afterEach(() => {
  vi.useRealTimers()
})

describe('workspace start', () => {
  it('loads the library, the channels, the cache and the first page, then starts the stream', async () => {
    await signedIn({ cached: rows(1, 3), first: rows(2, 5), channels: [{ id: 1, name: 'A' }] })
    expect(commandsOf(fake)).toEqual([
      'library_ids',
      'fetch_channels',
      'local_history',
      'fetch_history',
      'start_stream',
    ])
    expect(fake.callsOf('local_history')[0].args).toEqual({ channel: null, limit: 100 })
    expect(fake.callsOf('fetch_history')[0].args).toEqual({ channel: null, q: null, limit: 50 })
    expect(ids(store.feedMessages.value)).toEqual([1, 2, 3, 4, 5])
    expect(store.hasMore.value).toBe(false)
    expect(fake.listens('news:event')).toBe(true)
  })

  it('a failed channel load shows its text until the first page starts', async () => {
    const cache = deferred()
    store.session.value = { username: 'ann', logged_in: true }
    fake.answer('fetch_channels', () => Promise.reject('频道失败'))
    fake.answer('local_history', () => cache.promise)
    const started = store.initWorkspace()
    await settle()
    expect(store.feedError.value).toBe('频道失败')
    cache.resolve([])
    await started
    expect(store.feedError.value).toBe('')
    expect(store.channels.value).toEqual([])
  })

  it('a failed first page keeps the cached list and shows the error', async () => {
    store.session.value = { username: 'ann', logged_in: true }
    fake.answer('local_history', rows(1, 2))
    fake.answer('fetch_history', () => Promise.reject('error sending request'))
    await store.initWorkspace()
    expect(ids(store.feedMessages.value)).toEqual([1, 2])
    expect(store.feedError.value).toBe('error sending request')
    expect(store.loadingFirstPage.value).toBe(false)
  })

  it('installs the stream listeners once per page', async () => {
    await signedIn()
    await signedIn()
    expect(fake.listens('news:event')).toBe(true)
    expect(fake.listens('news:stream')).toBe(true)
    fake.emit('news:stream', { state: 'online', detail: null })
    expect(store.streamState.value).toBe('online')
  })

  it('does not start the stream with the live switch off', async () => {
    store.liveEnabled.value = false
    await signedIn()
    expect(commandsOf(fake)).not.toContain('start_stream')
  })
})

describe('merges and paging', () => {
  it('a first page replaces listed copies; the list stays ascending with one entry per id', async () => {
    await signedIn({
      cached: [msg(1, { title: 'cached' }), msg(2, { title: 'cached' })],
      first: [msg(3), msg(2, { title: 'fresh' })],
    })
    expect(store.feedMessages.value.map((m) => [m.id, m.title])).toEqual([
      [1, 'cached'],
      [2, 'fresh'],
      [3, 'title 3'],
    ])
  })

  it('an older page keeps the listed copies and pages from the oldest id', async () => {
    await signedIn({ first: rows(51, 100) })
    expect(store.hasMore.value).toBe(true) // exactly 50 rows
    answerHistory([[msg(51, { title: 'old copy' }), ...rows(1, 50)]])
    await store.loadMore()
    expect(fake.callsOf('fetch_history').at(-1).args).toEqual({
      channel: null,
      before: 51,
      q: null,
      limit: 50,
    })
    expect(ids(store.feedMessages.value)).toEqual(range(1, 100))
    expect(store.feedMessages.value[50].title).toBe('title 51')
    expect(store.hasMore.value).toBe(true)
    answerHistory([[]])
    const before = store.feedMessages.value
    await store.loadMore()
    expect(store.hasMore.value).toBe(false)
    expect(store.feedMessages.value).toEqual(before)
    await store.loadMore()
    expect(fake.callsOf('fetch_history')).toHaveLength(3) // no page asked once hasMore is false
  })

  it('keeps every field of the cached, first-page and older rows, one the page does not know too', async () => {
    const full = (id) =>
      msg(id, {
        link: 'https://l.example',
        type: 'news',
        images: ['/a.png'],
        cover: '/c.png',
        audio: { url: '/a.mp3', duration: 9 },
        is_recalled: false,
        extra: { kept: id },
      })
    await signedIn({ cached: [full(0)], first: [full(2)] })
    answerHistory([[full(1)]])
    store.hasMore.value = true
    await store.loadMore()
    expect(store.feedMessages.value).toEqual([full(0), full(1), full(2)])
    for (const m of store.feedMessages.value)
      expect(Object.keys(m)).toEqual(expect.arrayContaining(Object.keys(full(1))))
  })

  it('loadMore runs one page at a time and not on an empty list', async () => {
    await signedIn()
    await store.loadMore()
    expect(fake.callsOf('fetch_history')).toHaveLength(1)
    store.feedMessages.value = rows(10, 12)
    store.hasMore.value = true
    const page = deferred()
    fake.answer('fetch_history', () => page.promise)
    const first = store.loadMore()
    store.loadMore()
    page.resolve([])
    await first
    expect(fake.callsOf('fetch_history')).toHaveLength(2)
  })

  it('reloadFeed empties the list and asks the first page again', async () => {
    await signedIn({ first: rows(1, 3) })
    answerHistory([rows(5, 6)])
    await store.reloadFeed()
    expect(ids(store.feedMessages.value)).toEqual([5, 6])
  })
})

describe('a gap after an absence', () => {
  // The service's history over `held` (ids, newest answered first), as it pages: below
  // `before`, in `channel` (messages of `channelOf`), at most `limit`.
  function service(held, channelOf = () => 1) {
    fake.answer('fetch_history', ({ before, channel, limit }) =>
      held
        .filter((id) => before === undefined || id < before)
        .filter((id) => channel === null || channelOf(id) === channel)
        .sort((a, b) => b - a)
        .slice(0, limit)
        .map((id) => msg(id, { channel_id: channelOf(id) })),
    )
  }
  const befores = () => fake.callsOf('fetch_history').map((c) => c.args.before ?? null)
  const without = (list, ...gone) => list.filter((id) => !gone.includes(id))

  it.each([
    // cached: what the cache lists at start; held: what the service holds now; asked: the
    // `before` of each page; listed: the list once the gap is filled (default: held)
    {
      name: '120 came while closed and 48 was recalled',
      cached: range(1, 50),
      held: without(range(1, 170), 48),
      asked: [null, 121, 71, 20],
    },
    { name: 'nothing came', cached: range(1, 80), held: range(1, 80), asked: [null, 31] },
    { name: 'fewer than a page came', cached: range(1, 50), held: range(1, 60), asked: [null, 11] },
    { name: 'the cache was empty', cached: [], held: range(1, 170), asked: [null], listed: range(121, 170) },
    {
      name: 'the service holds less',
      cached: range(1, 20),
      held: range(5, 30),
      asked: [null],
      listed: range(1, 30),
    },
  ])('$name: every message from the cache up to now is listed', async ({ cached, held, asked, listed }) => {
    store.session.value = { username: 'ann', logged_in: true }
    fake.answer(
      'local_history',
      cached.map((id) => msg(id)),
    )
    service(held)
    await store.initWorkspace()
    expect(ids(store.feedMessages.value)).toEqual(listed ?? held)
    expect(befores()).toEqual(asked)
    // The stream starts once the newest page is in, not after the gap.
    expect(commandsOf(fake).indexOf('start_stream')).toBe(commandsOf(fake).indexOf('fetch_history') + 1)
  })

  it('加载更多 goes on from the oldest message continuous with the service, not the oldest listed', async () => {
    store.session.value = { username: 'ann', logged_in: true }
    fake.answer(
      'local_history',
      range(1, 50).map((id) => msg(id)),
    )
    const held = without(range(1, 170), 48)
    let failing = true
    let calls = 0
    const serve = (args) =>
      held
        .filter((id) => args.before === undefined || id < args.before)
        .sort((a, b) => b - a)
        .slice(0, args.limit)
        .map((id) => msg(id))
    fake.answer('fetch_history', (args) => {
      calls += 1
      if (calls === 2 && failing) return Promise.reject('error sending request')
      return serve(args)
    })
    await store.initWorkspace()
    expect(store.feedError.value).toBe('error sending request')
    expect(ids(store.feedMessages.value)).toEqual([...range(1, 50), ...range(121, 170)])
    failing = false
    await store.loadMore()
    expect(befores()).toEqual([null, 121, 121])
    expect(ids(store.feedMessages.value)).toEqual([...range(1, 50), ...range(71, 170)])
    await store.loadMore()
    await store.loadMore()
    expect(befores()).toEqual([null, 121, 121, 71, 20])
    expect(ids(store.feedMessages.value)).toEqual(held)
  })

  it('a message the service no longer holds where it answered leaves the list and the library', async () => {
    store.session.value = { username: 'ann', logged_in: true }
    fake.answer(
      'local_history',
      range(1, 50).map((id) => msg(id)),
    )
    fake.answer('library_ids', { saved: [48, 3], later: [48] })
    const page = deferred()
    fake.answer('fetch_history', () => page.promise)
    const started = store.initWorkspace()
    await settle()
    store.libraryMessages.value = [msg(3), msg(48)]
    await store.openMessage(48)
    service(without(range(1, 170), 48))
    page.resolve(
      range(121, 170)
        .reverse()
        .map((id) => msg(id)),
    )
    await started
    expect(store.findInFeed(48)).toBe(null)
    expect(ids(store.libraryMessages.value)).toEqual([3])
    expect([...store.savedIds.value]).toEqual([3])
    expect([...store.laterIds.value]).toEqual([])
    expect(store.selectedMessageId.value).toBe(null)
  })

  it('a channel view fills its own gap and takes only its own messages out', async () => {
    const channelOf = (id) => (id % 2 === 0 ? 2 : 1)
    await signedIn({ first: [msg(1000, { channel_id: 2 })] })
    fake.answer('local_history', [msg(2, { channel_id: 2 }), msg(4, { channel_id: 2 })])
    service(without(range(1, 300), 4), channelOf)
    await store.selectChannel(2)
    expect(
      fake
        .callsOf('fetch_history')
        .slice(1)
        .map((c) => [c.args.channel, c.args.before ?? null]),
    ).toEqual([
      [2, null],
      [2, 202],
      [2, 102],
    ])
    expect(ids(store.feedMessages.value)).toEqual(
      without(
        range(1, 150).map((i) => i * 2),
        4,
      ),
    )
  })

  it('a 加载更多 while the gap fills waits for the page on its way', async () => {
    store.session.value = { username: 'ann', logged_in: true }
    fake.answer(
      'local_history',
      range(1, 50).map((id) => msg(id)),
    )
    const page = deferred()
    let calls = 0
    fake.answer('fetch_history', ({ before }) => {
      calls += 1
      if (calls === 1)
        return range(121, 170)
          .reverse()
          .map((id) => msg(id))
      if (calls === 2) return page.promise
      return range(1, Math.min(before - 1, 170))
        .reverse()
        .slice(0, 50)
        .map((id) => msg(id))
    })
    const started = store.initWorkspace()
    for (let i = 0; i < 100 && calls < 2; i += 1) await settle()
    const more = store.loadMore()
    page.resolve(
      range(71, 120)
        .reverse()
        .map((id) => msg(id)),
    )
    await more
    await started
    expect(befores()).toEqual([null, 121, 71, 21])
    expect(ids(store.feedMessages.value)).toEqual(range(1, 170))
  })
})

describe('request generations', () => {
  it('an answer for a channel no longer shown is dropped and leaves the new load its flag', async () => {
    await signedIn({ first: rows(1, 3) })
    const forA = deferred()
    const forB = deferred()
    const pages = [forA, forB]
    fake.answer('fetch_history', () => pages.shift().promise)
    fake.answer('local_history', [])
    const a = store.selectChannel(5)
    await settle()
    const b = store.selectChannel(7)
    await settle()
    forA.resolve(rows(50, 52, { channel_id: 5 }))
    await a
    expect(store.feedMessages.value).toEqual([])
    expect(store.loadingFirstPage.value).toBe(true)
    forB.resolve(rows(60, 61, { channel_id: 7 }))
    await b
    expect(ids(store.feedMessages.value)).toEqual([60, 61])
    expect(store.loadingFirstPage.value).toBe(false)
  })

  it('a stale failure records no error', async () => {
    await signedIn()
    const stale = deferred()
    fake.answer('fetch_history', () => stale.promise)
    const loading = store.reloadFeed()
    await settle()
    answerHistory([rows(1, 2)])
    await store.selectChannel(3)
    stale.reject('late failure')
    await loading
    expect(store.feedError.value).toBe('')
    expect(ids(store.feedMessages.value)).toEqual([1, 2])
  })

  it('a stale cache answer is dropped', async () => {
    await signedIn()
    const cache = deferred()
    fake.answer('local_history', () => cache.promise)
    const select = store.selectChannel(3)
    await settle()
    answerHistory([rows(1, 2)])
    await store.searchServer('rate')
    cache.resolve(rows(90, 91))
    await select
    expect(ids(store.feedMessages.value)).toEqual([1, 2])
  })

  it('an older page that comes back after a search started is dropped', async () => {
    await signedIn({ first: rows(51, 100) })
    const older = deferred()
    fake.answer('fetch_history', () => older.promise)
    const paging = store.loadMore()
    await settle()
    answerHistory([rows(200, 201)])
    await store.searchServer('x')
    older.resolve(rows(1, 50))
    await paging
    expect(ids(store.feedMessages.value)).toEqual([200, 201])
    expect(store.loadingMore.value).toBe(false)
  })
})

describe('live events', () => {
  const alerted = async () => {
    await settle()
    return fake.callsOf('show_bubble_toast').map((c) => c.args.id)
  }

  it('a fresh message is alerted once and merged in order', async () => {
    await signedIn({ first: [msg(1), msg(5)] })
    pump(fake, { ...msg(3), type: 'message' }, { ...msg(3), type: 'message' })
    expect(ids(store.feedMessages.value)).toEqual([1, 3, 5])
    expect(await alerted()).toEqual([3])
    expect(store.feedMessages.value[1]).not.toHaveProperty('type')
  })

  it('an event for a listed id is never alerted and replaces the listed copy', async () => {
    await signedIn({ first: [msg(4)] })
    pump(fake, msg(4, { title: 'changed', created_at: new Date().toISOString() }))
    expect(await alerted()).toEqual([])
    expect(store.feedMessages.value[0].title).toBe('changed')
  })

  it.each([
    ['301 seconds old', new Date(NOW.getTime() - 301_000).toISOString(), false],
    ['300 seconds old', new Date(NOW.getTime() - 300_000).toISOString(), true],
    ['in the future', new Date(NOW.getTime() + 3_600_000).toISOString(), true],
    ['unparsable', 'yesterday-ish', true],
    ['missing', undefined, true],
  ])('a new message %s: fresh = %s', async (_name, createdAt, fresh) => {
    await signedIn()
    pump(fake, msg(9, { created_at: createdAt, channel_id: 2 }))
    expect(ids(store.feedMessages.value)).toEqual(fresh ? [9] : [])
    expect(await alerted()).toEqual(fresh ? [9] : [])
  })

  it('a stale message for another channel is not counted either', async () => {
    await signedIn()
    await store.selectChannel(5)
    pump(fake, msg(9, { channel_id: 3, created_at: '2000-01-01T00:00:00Z' }))
    expect(store.newCounts.value).toEqual({})
  })

  it('a message of another channel alerts and counts but is not listed', async () => {
    await signedIn()
    await store.selectChannel(5)
    pump(fake, msg(10, { channel_id: 3 }), msg(11, { channel_id: 3 }), msg(12, { channel_id: null }))
    expect(store.feedMessages.value).toEqual([])
    expect(store.newCounts.value).toEqual({ 3: 2, 0: 1 })
    // Arrived together: one toast for the three, showing the newest.
    expect(await alerted()).toEqual([12])
    expect(fake.callsOf('show_bubble_toast')[0].args.count).toBe(3)
    pump(fake, msg(13, { channel_id: 5 }))
    expect(ids(store.feedMessages.value)).toEqual([13])
  })

  it('messages without a channel are listed under the "no channel" view', async () => {
    await signedIn()
    await store.selectChannel(0)
    pump(fake, msg(20, { channel_id: null }), msg(21, { channel_id: 4 }))
    expect(ids(store.feedMessages.value)).toEqual([20])
  })

  it('during a server search no live message enters the list', async () => {
    await signedIn()
    answerHistory([rows(1, 2)])
    await store.searchServer('rate')
    pump(fake, msg(30))
    expect(ids(store.feedMessages.value)).toEqual([1, 2])
    expect(await alerted()).toEqual([30])
  })

  it.each([
    ['a text id', { id: '7', type: 'message' }],
    ['a text id update', { id: '1', type: 'update', title: 'x' }],
    ['a text id recall', { id: '1', type: 'recall' }],
    ['no id', { type: 'message', title: 'x' }],
    ['an unknown kind', { id: 1, type: 'delete' }],
    ['not an object', 'hello'],
  ])('%s changes nothing', async (_name, event) => {
    await signedIn({ first: [msg(1)] })
    const before = store.feedMessages.value
    pump(fake, event)
    expect(store.feedMessages.value).toBe(before)
    expect(await alerted()).toEqual([])
  })

  it('a null type counts as a new message', async () => {
    await signedIn()
    pump(fake, { ...msg(8), type: null })
    expect(ids(store.feedMessages.value)).toEqual([8])
  })

  // The native side sends each event with the message as its cache stored it (null when it
  // stored none): a live card is what a reload from the cache shows.
  it('an update shows the message as the cache stored it, in the live list only', async () => {
    await signedIn({ first: [msg(1, { link: 'https://x', title: 'old', level: 'urgent' })] })
    store.libraryView.value = 'saved'
    store.libraryMessages.value = [msg(1, { title: 'old' })]
    // The cache keeps a title of the wrong type out and clears the link.
    const stored = msg(1, { title: 'old', link: null, body: 'new body' })
    pump(fake, { id: 1, type: 'update', title: 5, link: null, body: 'new body', level: 'normal', stored })
    expect(store.feedMessages.value).toEqual([stored])
    expect(store.libraryMessages.value[0].title).toBe('old')
    pump(fake, { id: 99, type: 'update', title: 'nobody', stored: null })
    expect(store.feedMessages.value).toEqual([stored])
  })

  it.each([
    ['the cache stored nothing (no cache, no row)', null],
    ['the record is of another message', msg(2, { title: 'other' })],
    ['the record is no object', 'other'],
  ])("without the cache's copy, an update changes the members it names when %s", async (_name, stored) => {
    await signedIn({ first: [msg(1, { title: 'old', link: 'https://x', body: 'kept' })] })
    pump(fake, { id: 1, type: 'update', title: 'new', link: null, created_at: 'later', extra: 1, stored })
    expect(store.feedMessages.value).toEqual([msg(1, { title: 'new', link: null, body: 'kept' })])
    // Every correction shows, not only the first.
    pump(fake, { id: 1, type: 'update', body: 'changed', stored })
    expect(store.feedMessages.value).toEqual([msg(1, { title: 'new', link: null, body: 'changed' })])
  })

  it('a new message is listed as the cache stored it, or as received when it stored none', async () => {
    await signedIn({ first: [msg(1)] })
    const stored = msg(2, { title: 'kept' })
    pump(
      fake,
      { id: 2, title: 'kept', extra: true, stored },
      { id: 3, type: 'message', title: null, stored: null },
    )
    expect(store.feedMessages.value.slice(1)).toEqual([stored, { id: 3, title: null }])
  })

  it.each([
    ['with its kind', { type: 'message' }],
    ['without its kind', {}],
  ])(
    'a new message the cache holds as it came (stored: true) is listed as a reload shows it, %s',
    async (_name, kind) => {
      await signedIn({ first: [msg(1)] })
      pump(fake, { ...msg(2, { title: 'as it came' }), ...kind, stored: true })
      expect(store.feedMessages.value[1]).toEqual(msg(2, { title: 'as it came', type: 'message' }))
      // true stands for the event only where it is a new message.
      pump(fake, { id: 1, type: 'update', title: 'changed', stored: true })
      expect(store.feedMessages.value[0]).toEqual(msg(1, { title: 'changed' }))
    },
  )

  it('a recall removes the message everywhere in memory and closes its reader', async () => {
    await signedIn({ first: [msg(1), msg(2)] })
    store.savedIds.value = new Set([2, 1])
    store.laterIds.value = new Set([2])
    store.libraryMessages.value = [msg(2)]
    store.markRead(1) // saves the sets
    const stored = localStorage.getItem('news:saved:ann')
    pump(fake, { id: 2, type: 'recall' })
    expect(ids(store.feedMessages.value)).toEqual([1])
    expect(store.libraryMessages.value).toEqual([])
    expect([...store.savedIds.value]).toEqual([1])
    expect([...store.laterIds.value]).toEqual([])
    expect(localStorage.getItem('news:saved:ann')).toBe(stored)
    expect(fake.callsOf('remove_library')).toEqual([])
    await store.openMessage(1)
    pump(fake, { id: 1, type: 'recall' })
    expect(store.selectedMessageId.value).toBe(null)
    expect(store.selectedMessage.value).toBe(null)
    expect(vi.getTimerCount()).toBe(WORKSPACE_TIMERS)
  })

  it('a live message during the first page keeps the page copy', async () => {
    const page = deferred()
    store.session.value = { username: 'ann', logged_in: true }
    fake.answer('fetch_history', () => page.promise)
    const started = store.initWorkspace()
    await settle()
    pump(fake, msg(5, { title: 'live' }), msg(6, { title: 'live' }))
    page.resolve([msg(5, { title: 'page' }), msg(4)])
    await started
    expect(store.feedMessages.value.map((m) => [m.id, m.title])).toEqual([
      [4, 'title 4'],
      [5, 'page'],
      [6, 'live'],
    ])
  })
})

describe('a pointer resting over the lists', () => {
  const move = (screenX, screenY) =>
    document.dispatchEvent(new PointerEvent('pointermove', { screenX, screenY, bubbles: true }))

  it('takes no hover look from live changes until it moves to a new place', async () => {
    const { pointerResting } = await import('../../src/ui/resting_pointer.js')
    const { pageShown } = await import('../../src/feed/while_hidden.js')
    await signedIn({ first: [msg(1)] })
    move(100, 200)
    expect(pointerResting.value).toBe(false)
    fake.emit('news:event', msg(2))
    vi.advanceTimersToNextFrame()
    expect(pointerResting.value).toBe(true)
    // The engine repeats the last position after a layout: not a move.
    move(100, 200)
    expect(pointerResting.value).toBe(true)
    move(101, 200)
    expect(pointerResting.value).toBe(false)
    // A hidden page draws nothing beneath the pointer.
    pageShown.value = false
    fake.emit('news:event', msg(3))
    vi.advanceTimersByTime(FRAME_STAND_IN_MS)
    expect(ids(store.feedMessages.value)).toEqual([1, 2, 3])
    expect(pointerResting.value).toBe(false)
  })
})

describe('a burst of live events', () => {
  const burst = (from, to) => range(from, to).map((id) => ({ ...msg(id), type: 'message' }))

  it('waits for the next frame and reaches the list in one step, however many came', async () => {
    await signedIn({ first: [msg(1)] })
    const lists = []
    const stop = watch(store.feedMessages, (list) => lists.push(list.length), { flush: 'sync' })
    for (const event of [
      ...burst(2, 2001),
      { id: 1, type: 'update', title: 'changed', stored: { ...msg(1), title: 'changed' } },
      { id: 5, type: 'recall' },
    ]) {
      fake.emit('news:event', event)
    }
    expect(ids(store.feedMessages.value)).toEqual([1])
    vi.advanceTimersToNextFrame()
    stop()
    expect(lists).toEqual([2000])
    expect(ids(store.feedMessages.value)).toEqual(range(1, 2001).filter((id) => id !== 5))
    expect(store.feedMessages.value[0].title).toBe('changed')
    // The timeline takes the next frame; events that come meanwhile wait for the one after.
    expect(store.timelineHeld.value).toBe(true)
    fake.emit('news:event', msg(3000))
    vi.advanceTimersToNextFrame()
    expect(store.timelineHeld.value).toBe(false)
    expect(store.feedMessages.value).toHaveLength(2000)
    vi.advanceTimersToNextFrame()
    expect(store.feedMessages.value).toHaveLength(2001)
    // A single message changes the list and the timeline in the same frame.
    expect(store.timelineHeld.value).toBe(false)
    // The burst's alert is brought up to date once it goes quiet, and then keeps no timer.
    vi.advanceTimersByTime(5 * BURST_GAP_MS)
    expect(vi.getTimerCount()).toBe(WORKSPACE_TIMERS)
  })

  it('counts the messages of other channels in one step too', async () => {
    await signedIn()
    await store.selectChannel(5)
    const counts = []
    const stop = watch(store.newCounts, (value) => counts.push(value), { flush: 'sync' })
    for (const event of burst(10, 12).map((m, i) => ({ ...m, channel_id: i === 2 ? null : 3 }))) {
      fake.emit('news:event', event)
    }
    vi.advanceTimersToNextFrame()
    stop()
    expect(counts).toEqual([{ 3: 2, 0: 1 }])
  })

  it('reaches the store of a page that draws no frames (a closed window) on a timer', async () => {
    await signedIn()
    vi.stubGlobal('requestAnimationFrame', () => 1)
    vi.stubGlobal('cancelAnimationFrame', () => {})
    try {
      for (const event of burst(1, 3)) fake.emit('news:event', event)
      vi.advanceTimersByTime(FRAME_STAND_IN_MS - 1)
      expect(store.feedMessages.value).toEqual([])
      vi.advanceTimersByTime(1)
      expect(ids(store.feedMessages.value)).toEqual([1, 2, 3])
    } finally {
      vi.unstubAllGlobals()
    }
  })
})

// While the window is in front, new messages are said to screen readers: once a burst, politely,
// how many came and the newest.
describe('new messages heard', () => {
  let announce
  let heard
  beforeEach(async () => {
    announce = await import('../../src/ui/announce.js')
    heard = await import('../../src/feed/arrivals_heard.js')
  })
  afterEach(() => vi.restoreAllMocks())
  const said = () => announce.announcements.value.map((a) => a.text)
  const quiet = async () => {
    vi.advanceTimersByTime(heard.ARRIVALS_QUIET_MS)
    await settle()
  }

  it.each([
    ['one message in front', true, [[msg(1)]], ['新资讯：title 1']],
    ['an urgent one', true, [[msg(1, { level: 'urgent' })]], ['紧急新资讯：title 1']],
    // A burst reaches the page in several frames: still one announcement, with the total.
    [
      'a burst of 10 in three frames',
      true,
      [range(1, 4).map((id) => msg(id)), range(5, 8).map((id) => msg(id)), [msg(9), msg(10)]],
      ['10 条新资讯，最新：title 10'],
    ],
    ['a message with the window behind', false, [[msg(1)]], []],
  ])('%s', async (_name, inFront, frames, expected) => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(inFront)
    await signedIn()
    const before = said().length
    for (const frame of frames) {
      pump(fake, ...frame)
      vi.advanceTimersByTime(heard.ARRIVALS_QUIET_MS - 1)
    }
    await quiet()
    expect(said().slice(before)).toEqual(expected)
    await quiet()
    expect(said().slice(before)).toEqual(expected)
  })

  it('a stream that never pauses is said every few seconds, not once a message', async () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(true)
    await signedIn()
    const before = said().length
    const step = heard.ARRIVALS_QUIET_MS / 2
    for (let id = 1; id <= (2 * heard.ARRIVALS_LONGEST_MS) / step; id += 1) {
      pump(fake, msg(id))
      vi.advanceTimersByTime(step)
      await settle()
    }
    await quiet()
    expect(said().slice(before)).toHaveLength(2)
  })

  it('a burst not yet said is dropped at sign-out', async () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(true)
    await signedIn()
    const before = said().length
    pump(fake, msg(1))
    store.stopNewsEvents()
    await quiet()
    expect(said().slice(before)).toEqual([])
  })
})

describe('channels', () => {
  const channelList = [
    { id: 1, name: 'A', sort_order: 3 },
    { id: 2, name: 'B', sort_order: 1 },
    { id: 3, name: 'C', sort_order: 1 },
    { id: 4, name: 'D', sort_order: 0 },
  ]

  it.each([
    [[], [1, 2, 3, 4]],
    [
      [3, 1],
      [3, 1, 4, 2],
    ],
    [
      [9, 2],
      [2, 4, 3, 1],
    ],
  ])('order %j shows %j', (order, expected) => {
    store.channels.value = channelList
    store.applyChannelOrder(order)
    expect(ids(store.orderedChannels.value)).toEqual(expected)
  })

  it.each([
    [
      [1, 2.5, '3', 4],
      [1, 4],
    ],
    ['1,2', []],
    [null, []],
  ])('applyChannelOrder(%j) keeps %j', (input, expected) => {
    store.applyChannelOrder(input)
    expect(store.channelOrder.value).toEqual(expected)
  })

  it.each([
    ['downwards lands after the target', 1, 3, [2, 3, 1]],
    ['upwards lands before the target', 3, 1, [3, 1, 2]],
    ['onto itself', 2, 2, []],
    ['from an unknown channel', 9, 1, []],
    ['onto an unknown channel', 1, 9, []],
  ])('moveChannel %s', (_name, from, to, expected) => {
    store.channels.value = channelList.slice(0, 3).map((c) => ({ ...c, sort_order: 0 }))
    store.moveChannel(from, to)
    expect(store.channelOrder.value).toEqual(expected)
  })

  it('saves the shown order and answers whether it was saved', async () => {
    store.channels.value = channelList
    store.applyChannelOrder([4])
    store.moveChannel(1, 4)
    expect(await store.saveChannelOrder()).toBe(true)
    expect(fake.callsOf('set_channel_order')[0].args).toEqual({ order: [1, 4, 2, 3] })
    expect(store.toasts.value).toEqual([])

    // A failed save says so; the order stays as shown, as the native side keeps it.
    store.moveChannel(3, 1)
    fake.answer('set_channel_order', () => Promise.reject('写入失败'))
    expect(await store.saveChannelOrder()).toBe(false)
    expect(fake.callsOf('set_channel_order')[1].args).toEqual({ order: [3, 1, 4, 2] })
    expect(store.channelOrder.value).toEqual([3, 1, 4, 2])
    expect(store.toasts.value.map((t) => t.text)).toEqual(['保存失败：写入失败'])
  })

  it('selecting a channel shows its cache, then its first page, and clears its counter', async () => {
    await signedIn()
    store.newCounts.value = { 3: 2, 4: 1 }
    store.searchInput.value = 'x'
    store.unreadOnly.value = true
    fake.calls.length = 0
    await store.selectChannel(3)
    expect(fake.calls.filter((c) => c.cmd !== 'set_bubble_badge')).toEqual([
      { cmd: 'local_history', args: { channel: 3, limit: 100 } },
      { cmd: 'fetch_history', args: { channel: 3, q: null, limit: 50 } },
    ])
    expect(store.newCounts.value).toEqual({ 4: 1 })
    expect(store.searchInput.value).toBe('')
    expect(store.unreadOnly.value).toBe(false)
    fake.calls.length = 0
    await store.selectChannel(3)
    expect(fake.calls).toEqual([])
  })

  it('selecting the shown channel while a library list is open goes back to the channel', async () => {
    await signedIn()
    fake.answer('library_messages', [msg(1)])
    await store.openLibrary('saved')
    await store.selectChannel(null)
    expect(store.libraryView.value).toBe(null)
    expect(store.libraryMessages.value).toEqual([])
  })
})

describe('search', () => {
  it('a server search sends q, skips the cache and leaves the library and channel', async () => {
    await signedIn()
    await store.selectChannel(3)
    store.libraryView.value = 'later'
    store.searchInput.value = '  rate cut '
    fake.calls.length = 0
    answerHistory([rows(1, 2)])
    await store.searchServer('  rate cut ')
    expect(commandsOf(fake)).toEqual(['fetch_history'])
    expect(fake.callsOf('fetch_history')[0].args).toEqual({ channel: null, q: 'rate cut', limit: 50 })
    expect(store.serverQuery.value).toBe('rate cut')
    expect(store.searchInput.value).toBe('  rate cut ')
    expect(store.activeChannel.value).toBe(null)
    expect(store.libraryView.value).toBe(null)
  })

  it('a blank search only clears the committed query', async () => {
    await signedIn()
    fake.calls.length = 0
    await store.searchServer('   ')
    expect(fake.calls).toEqual([])
  })

  it('clearing the search keeps the channel and asks without q', async () => {
    await signedIn()
    await store.selectChannel(2)
    await store.searchServer('x')
    store.activeChannel.value = 2
    answerHistory([rows(1, 1)])
    await store.clearSearch()
    expect(fake.callsOf('fetch_history').at(-1).args).toEqual({ channel: 2, q: null, limit: 50 })
    expect(store.serverQuery.value).toBe('')
    expect(store.searchInput.value).toBe('')
  })

  it('downloading all results pages until the service runs out, then says how many', async () => {
    await signedIn()
    answerHistory([rows(101, 150), rows(51, 100), rows(21, 50)])
    await store.searchServer('x')
    await store.downloadAllResults()
    expect(ids(store.feedMessages.value)).toEqual(range(21, 150))
    expect(store.toasts.value.map((t) => t.text)).toEqual(['已加载 130 条搜索结果'])
    expect(store.downloadingAll.value).toBe(false)
    expect(fake.callsOf('fetch_history').at(-1).args).toMatchObject({ before: 51, q: 'x' })
  })

  it('downloading all stops when a page adds nothing', async () => {
    await signedIn()
    answerHistory([rows(51, 100), rows(51, 100)])
    await store.searchServer('x')
    await store.downloadAllResults()
    expect(fake.callsOf('fetch_history')).toHaveLength(3)
    expect(store.toasts.value.map((t) => t.text)).toEqual(['已加载 50 条搜索结果'])
  })

  it('downloading all does nothing without a server search', async () => {
    await signedIn({ first: rows(1, 50) })
    await store.downloadAllResults()
    expect(fake.callsOf('fetch_history')).toHaveLength(1)
  })

  it('the local filter matches title and plain body, lower-cased', async () => {
    await signedIn({
      first: [
        msg(1, { title: 'Rate CUT', body: 'x' }),
        msg(2, { title: 'y', body: '**rate** and [cut](https://x)' }),
        msg(3, { title: 'other', body: 'none' }),
      ],
    })
    store.searchInput.value = ' rate cut '
    expect(ids(store.visibleMessages.value)).toEqual([1])
    store.searchInput.value = 'RATE AND CUT'
    expect(ids(store.visibleMessages.value)).toEqual([2])
    store.searchInput.value = 'rate'
    expect(ids(store.visibleMessages.value)).toEqual([1, 2])
    store.searchInput.value = ''
    store.serverQuery.value = 'OTHER'
    expect(ids(store.visibleMessages.value)).toEqual([3])
    store.serverQuery.value = ''
    store.markRead(1)
    store.toggleUnreadOnly()
    expect(ids(store.visibleMessages.value)).toEqual([2, 3])
  })
})

describe('search texts', () => {
  // Each body is far longer than what the filter types; a keystroke must not lower it again.
  const LONG = 1000
  const long = (word, length) => `${word} ${'Ab '.repeat(length / 3)}`
  let lowered
  beforeEach(() => {
    lowered = 0
    const original = String.prototype.toLowerCase
    vi.spyOn(String.prototype, 'toLowerCase').mockImplementation(function counted() {
      if (this.length > LONG) lowered += 1
      return original.call(this)
    })
  })
  afterEach(() => vi.restoreAllMocks())

  const typeEach = (...texts) =>
    texts.map((text) => {
      store.searchInput.value = text
      return ids(store.visibleMessages.value)
    })

  it.each([
    ['short bodies, prepared as they are listed', 4000],
    ['long bodies, prepared in tasks of their own after listing', 60000],
  ])('%s: keystrokes lower no listed text again', async (_name, length) => {
    await signedIn({
      first: [
        msg(1, { title: 'Rate', body: long('**Alpha**', length) }),
        msg(2, { body: long('[beta](https://x)', length) }),
        msg(3, { body: long('gamma', length) }),
      ],
    })
    // The tasks that prepare long bodies come one after another.
    vi.advanceTimersByTime(100)
    lowered = 0
    expect(typeEach('a', 'al', 'alp', 'alph', 'alpha', 'beta', 'rate alpha', 'GAMMA')).toEqual([
      [1, 2, 3],
      [1],
      [1],
      [1],
      [1],
      [2],
      [1],
      [3],
    ])
    expect(lowered).toBe(0)
  })

  it('a long body typed for before its turn is found, prepared once, and not again in its turn', async () => {
    await signedIn({ first: [msg(1, { body: long('delta', 60000) }), msg(2, { body: long('omega', 60000) })] })
    lowered = 0
    expect(typeEach('delta', 'delt')).toEqual([[1], [1]])
    // Both texts were made for the first keystroke, none for the second or afterwards.
    expect(lowered).toBe(2)
    vi.advanceTimersByTime(100)
    expect(lowered).toBe(2)
  })

  // A worker that answers when the test says so, as the page's search-text worker would.
  class FakeWorker {
    static made = []
    constructor() {
      this.posted = []
      FakeWorker.made.push(this)
    }
    postMessage(data) {
      this.posted.push(data)
    }
    answer() {
      for (const { id, title, body } of this.posted.splice(0))
        this.onmessage({ data: { id, text: searchTextOf(title, body) } })
    }
    terminate() {}
  }

  describe('with a worker', () => {
    beforeEach(() => {
      FakeWorker.made = []
      vi.stubGlobal('Worker', FakeWorker)
    })
    afterEach(() => vi.unstubAllGlobals())

    it('long bodies are made there, each sent once while the list changes, and used by keystrokes', async () => {
      await signedIn({ first: [msg(1, { body: long('delta', 60000) }), msg(2, { body: long('omega', 60000) })] })
      pump(fake, { ...msg(3), type: 'message' })
      await settle()
      expect(FakeWorker.made).toHaveLength(1)
      const [worker] = FakeWorker.made
      expect(worker.posted.map((p) => p.body.slice(0, 5))).toEqual(['delta', 'omega'])
      worker.answer()
      lowered = 0
      expect(typeEach('omega', 'delta', 'title 3')).toEqual([[2], [1], [3]])
      expect(lowered).toBe(0)
    })

    it('a failed worker leaves its bodies to a keystroke and the next long one to a new worker', async () => {
      await signedIn({ first: [msg(1, { body: long('delta', 60000) })] })
      FakeWorker.made[0].onerror({ message: 'worker failed' })
      expect(typeEach('delta')).toEqual([[1]])
      pump(fake, { ...msg(2, { body: long('omega', 60000) }), type: 'message' })
      await settle()
      expect(FakeWorker.made).toHaveLength(2)
      expect(FakeWorker.made[1].posted.map((p) => p.body.slice(0, 5))).toEqual(['omega'])
    })
  })

  it('an updated message is searched by its new text', async () => {
    await signedIn({ first: [msg(1, { body: 'old words' })] })
    pump(fake, { id: 1, type: 'update', body: 'new words', stored: msg(1, { body: 'new words' }) })
    expect(typeEach('old', 'new')).toEqual([[], [1]])
  })

  it('a sign-out drops the long bodies still waiting to be prepared', async () => {
    await signedIn({ first: [msg(1, { body: long('x', 60000) }), msg(2, { body: long('y', 60000) })] })
    store.resetFeedStore()
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('derived values', () => {
  it('timeline, urgent banner and today count follow the list', async () => {
    const yesterday = new Date(2025, 0, 7, 23, 59).toISOString()
    await signedIn({
      first: [
        ...rows(1, 45),
        msg(46, { level: 'urgent' }),
        msg(47, { level: 'urgent', created_at: yesterday }),
        msg(48, { created_at: 'bad' }),
      ],
    })
    expect(ids(store.timelineMessages.value)).toEqual(range(9, 48).reverse())
    expect(store.latestUrgent.value.id).toBe(47)
    store.markRead(47)
    expect(store.latestUrgent.value.id).toBe(46)
    expect(store.todayCount.value).toBe(46)
    expect(store.serverUrl.value).toBe('https://s.example')
  })

  it('the today count starts again at midnight without a new message', async () => {
    const at = (day, h, m) => new Date(2025, 0, day, h, m).toISOString()
    vi.setSystemTime(new Date(2025, 0, 8, 23, 59, 30))
    await signedIn({
      first: [
        msg(1, { created_at: at(8, 23, 58) }),
        msg(2, { created_at: at(9, 0, 1) }),
        msg(3, { created_at: at(9, 0, 2) }),
      ],
    })
    expect(store.todayCount.value).toBe(1)
    await vi.advanceTimersByTimeAsync(60000)
    expect(new Date().getDate()).toBe(9)
    expect(store.todayCount.value).toBe(2)
  })

  it('the bubble badge is 0 from page start and follows the unread count while signed in', async () => {
    const badges = () => fake.callsOf('set_bubble_badge').map((c) => c.args.count)
    const { loadSession } = await import('../../src/session/session.js')
    fake.answer('get_session', { logged_in: false })
    await loadSession()
    expect(badges()).toEqual([0])
    await signedIn({ first: rows(1, 3) })
    await settle()
    store.markRead(2)
    await settle()
    expect(badges()).toEqual([0, 0, 3, 2])
    // The workspace's effects end with it: no badge follows, no day check runs.
    store.resetFeedStore()
    store.feedMessages.value = rows(1, 5)
    await settle()
    expect(badges()).toEqual([0, 0, 3, 2, 0])
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('library', () => {
  it('toggling shows at once and sends the command; the toast names the list', async () => {
    await signedIn({ first: [msg(1), msg(2)] })
    fake.answer('library_messages', [msg(2)])
    await store.openLibrary('later')
    await store.toggleLater(1)
    expect([...store.laterIds.value]).toEqual([1, 2])
    expect(ids(store.libraryMessages.value)).toEqual([1, 2])
    expect(fake.callsOf('add_library').at(-1).args).toEqual({ messageId: 1, kind: 'later' })
    await store.toggleLater(1)
    expect(fake.callsOf('remove_library').at(-1).args).toEqual({ kind: 'later', messageId: 1 })
    expect(ids(store.libraryMessages.value)).toEqual([2])
    await store.toggleSaved(2)
    await store.toggleSaved(2)
    expect(store.toasts.value.map((t) => t.text)).toEqual([
      '已加入「稍后阅读」队列',
      '已从稍后阅读移除',
      '已添加至「我的收藏」',
      '已取消收藏',
    ])
    expect(JSON.parse(localStorage.getItem('news:later:ann'))).toEqual([2])
  })

  it('a failed toggle first shows the change, then restores it with the error', async () => {
    await signedIn({ first: [msg(1)] })
    const sent = deferred()
    fake.answer('add_library', () => sent.promise)
    const toggling = store.toggleSaved(1)
    expect(store.savedIds.value.has(1)).toBe(true)
    sent.reject('error sending request')
    await toggling
    expect(store.savedIds.value.has(1)).toBe(false)
    expect(store.toasts.value.map((t) => t.text)).toEqual(['同步失败：error sending request'])
  })

  it('a failed toggle while its list is shown loads the list again', async () => {
    await signedIn()
    fake.answer('library_messages', [msg(3)])
    await store.openLibrary('saved')
    fake.answer('remove_library', () => Promise.reject('offline'))
    await store.toggleSaved(3)
    expect(fake.callsOf('library_messages')).toHaveLength(2)
    expect(ids(store.libraryMessages.value)).toEqual([3])
  })

  it('opening the shown list again closes it', async () => {
    await signedIn()
    fake.answer('library_messages', [msg(3)])
    await store.openLibrary('later')
    store.unreadOnly.value = true
    await store.openLibrary('later')
    expect(store.libraryView.value).toBe(null)
    expect(store.libraryMessages.value).toEqual([])
    expect(store.unreadOnly.value).toBe(false)
  })

  it('a loaded list replaces the set and is saved', async () => {
    await signedIn()
    fake.answer('library_messages', [msg(8), msg(3)])
    await store.openLibrary('saved')
    expect([...store.savedIds.value]).toEqual([8, 3])
    expect(JSON.parse(localStorage.getItem('news:saved:ann'))).toEqual([8, 3])
    expect(store.libraryLoading.value).toBe(false)
  })

  it('offline, the cached copies of the remembered ids stand in, in set order', async () => {
    await signedIn()
    store.laterIds.value = new Set([5, 2, 9])
    fake.answer('library_messages', () => Promise.reject('offline'))
    fake.answer('messages_by_ids', [msg(2), msg(9), msg(5)])
    await store.openLibrary('later')
    expect(fake.callsOf('messages_by_ids')[0].args).toEqual({ ids: [5, 2, 9] })
    expect(ids(store.libraryMessages.value)).toEqual([5, 2, 9])
    expect(store.libraryNote.value).toBe('网络不可用，当前显示本地缓存的文库内容')
    expect([...store.laterIds.value]).toEqual([5, 2, 9])
  })

  it('offline with a failing cache shows no rows and the note', async () => {
    await signedIn()
    store.savedIds.value = new Set([5])
    fake.answer('library_messages', () => Promise.reject('offline'))
    fake.answer('messages_by_ids', () => Promise.reject('no cache'))
    await store.openLibrary('saved')
    expect(store.libraryMessages.value).toEqual([])
    expect(store.libraryNote.value).toBe('网络不可用，当前显示本地缓存的文库内容')
  })

  it('a list answer that comes after another list was opened does not replace it', async () => {
    await signedIn()
    const saved = deferred()
    fake.answer('library_messages', ({ kind }) => (kind === 'saved' ? saved.promise : [msg(7)]))
    const first = store.openLibrary('saved')
    await store.openLibrary('later')
    saved.resolve([msg(1), msg(2)])
    await first
    expect(store.libraryView.value).toBe('later')
    expect(ids(store.libraryMessages.value)).toEqual([7])
    expect([...store.savedIds.value]).toEqual([1, 2])
  })

  it('the library ids of the service replace the local sets, in its order', async () => {
    localStorage.setItem('news:library-migrated:ann', '1')
    localStorage.setItem('news:saved:ann', '[1]')
    store.session.value = { username: 'ann', logged_in: true }
    fake.answer('library_ids', { saved: [9, 4], later: [3] })
    await store.initWorkspace()
    expect([...store.savedIds.value]).toEqual([9, 4])
    expect(JSON.parse(localStorage.getItem('news:saved:ann'))).toEqual([9, 4])
    expect(JSON.parse(localStorage.getItem('news:later:ann'))).toEqual([3])
  })

  it('without the service the sets keep what was stored', async () => {
    localStorage.setItem('news:library-migrated:ann', '1')
    localStorage.setItem('news:saved:ann', '[1,2]')
    store.session.value = { username: 'ann', logged_in: true }
    fake.answer('library_ids', () => Promise.reject('offline'))
    await store.initWorkspace()
    expect([...store.savedIds.value]).toEqual([1, 2])
  })
})

describe('library migration', () => {
  function storeOldLists() {
    localStorage.setItem('news:saved:ann', '[1,2]')
    localStorage.setItem('news:later:ann', '[3]')
  }

  async function start(failing = new Set()) {
    store.session.value = { username: 'ann', logged_in: true }
    fake.answer('add_library', ({ messageId }) => (failing.has(messageId) ? Promise.reject('offline') : null))
    fake.answer('library_ids', { saved: [1], later: [] })
    await store.initWorkspace()
  }

  it('uploads the old lists once, then drops them', async () => {
    storeOldLists()
    await start()
    expect(fake.callsOf('add_library').map((c) => c.args)).toEqual([
      { messageId: 1, kind: 'saved' },
      { messageId: 2, kind: 'saved' },
      { messageId: 3, kind: 'later' },
    ])
    expect(localStorage.getItem('news:library-migrated:ann')).toBe('1')
    // the keys now hold the service's lists, written by the id sync
    expect(JSON.parse(localStorage.getItem('news:saved:ann'))).toEqual([1])
    expect(JSON.parse(localStorage.getItem('news:later:ann'))).toEqual([])
    await start()
    expect(fake.callsOf('add_library')).toHaveLength(3)
  })

  it('with nothing stored only the flag is set', async () => {
    await start()
    expect(fake.callsOf('add_library')).toEqual([])
    expect(localStorage.getItem('news:library-migrated:ann')).toBe('1')
  })

  it('a failed upload keeps the old lists for the next sign-in, whatever is saved meanwhile', async () => {
    storeOldLists()
    await start(new Set([2]))
    expect(localStorage.getItem('news:library-migrated:ann')).toBe(null)
    store.markRead(1) // saves the local state
    expect(localStorage.getItem('news:saved:ann')).toBe('[1,2]')
    expect(localStorage.getItem('news:later:ann')).toBe('[3]')
    fake.calls.length = 0
    await start()
    expect(fake.callsOf('add_library').map((c) => c.args.messageId)).toEqual([1, 2, 3])
    expect(localStorage.getItem('news:library-migrated:ann')).toBe('1')
  })

  it('an id removed while the upload is pending does not come back', async () => {
    storeOldLists()
    await start(new Set([3]))
    await store.toggleSaved(1)
    expect(localStorage.getItem('news:saved:ann')).toBe('[2]')
  })
})

describe('read state and statistics', () => {
  it('marking read counts once and lowers the channel counter, not below 0', async () => {
    await signedIn({ first: [msg(1, { channel_id: 3 }), msg(2, { channel_id: 4 })] })
    store.newCounts.value = { 3: 1 }
    store.markRead(1)
    store.markRead(1)
    store.markRead(2)
    expect(store.weeklyStats.value.readCount).toBe(2)
    expect(store.newCounts.value).toEqual({ 3: 0 })
    expect(JSON.parse(localStorage.getItem('news:read:ann'))).toEqual([1, 2])
    expect(JSON.parse(localStorage.getItem('news:stats:ann'))).toEqual({
      week: '2025-1-6',
      readCount: 2,
      seconds: 0,
    })
  })

  it('marking all read covers the live and the library list', async () => {
    await signedIn({ first: [msg(1), msg(2)] })
    store.libraryMessages.value = [msg(7)]
    store.markRead(1)
    store.newCounts.value = { 5: 3 }
    store.markAllRead()
    expect([...store.readIds.value].sort()).toEqual([1, 2, 7])
    expect(store.weeklyStats.value.readCount).toBe(3)
    expect(store.newCounts.value).toEqual({})
    expect(store.unreadCount.value).toBe(0)
    expect(store.toasts.value.at(-1).text).toBe('已全部标记为已读')
  })

  it('marking all read with nothing to mark says so and saves nothing', async () => {
    await signedIn({ first: [msg(1)] })
    store.markRead(1)
    const spy = vi.spyOn(Storage.prototype, 'setItem')
    store.markAllRead()
    expect(spy).not.toHaveBeenCalled()
    spy.mockRestore()
    expect(store.toasts.value.map((t) => t.text)).toEqual(['所有资讯都已标记为已读'])
  })

  it('a set new-message counter alone still clears on mark all read', async () => {
    await signedIn()
    store.newCounts.value = { 2: 1 }
    store.markAllRead()
    expect(store.newCounts.value).toEqual({})
    expect(store.toasts.value.map((t) => t.text)).toEqual(['已全部标记为已读'])
  })

  it.each([
    ['[1, 2.5, 3, "x"]', [1, 3]],
    ['not json', []],
    ['{"a":1}', []],
    ['null', []],
  ])('a stored read list %s loads as %j', async (stored, expected) => {
    localStorage.setItem('news:read:ann', stored)
    await signedIn()
    expect([...store.readIds.value]).toEqual(expected)
  })

  it.each([
    ['this week', '{"week":"2025-1-6","readCount":4,"seconds":120}', 4, 120],
    ['an earlier week', '{"week":"2024-12-30","readCount":4,"seconds":120}', 0, 0],
    ['non-numeric values', '{"week":"2025-1-6","readCount":"4"}', 0, 0],
    // What another workspace left in memory is not this user's reading.
    ['no stored value', null, 0, 0],
    ['an unreadable value', '{broken', 0, 0],
    ['an array', '[1]', 0, 0],
  ])('statistics stored for %s', async (_name, stored, readCount, seconds) => {
    store.weeklyStats.value = { week: '2024-1-1', readCount: 9, seconds: 90 }
    if (stored !== null) localStorage.setItem('news:stats:ann', stored)
    await signedIn()
    expect(store.weeklyStats.value.readCount).toBe(readCount)
    expect(store.weeklyStats.value.seconds).toBe(seconds)
  })

  it.each([
    [new Date(2025, 0, 6, 0, 0), '2025-1-6'],
    [new Date(2025, 0, 8, 12, 0), '2025-1-6'],
    [new Date(2025, 0, 12, 23, 59), '2025-1-6'],
    [new Date(2025, 0, 13, 0, 0), '2025-1-13'],
    [new Date(2025, 0, 1, 9, 0), '2024-12-30'],
  ])('weekKey(%s) is %s', (date, key) => {
    expect(store.weekKey(date)).toBe(key)
  })

  it('keys are per user, "guest" without one', () => {
    expect(store.storageKey('read')).toBe('news:read:guest')
    store.session.value = { username: '' }
    expect(store.storageKey('stats')).toBe('news:stats:guest')
    store.session.value = { username: 'bo' }
    expect(store.storageKey('later')).toBe('news:later:bo')
  })

  it('a full storage keeps the library, the statistics and the newest read ids', async () => {
    await signedIn()
    localStorage.setItem('news:library-migrated:ann', '1')
    const limit = 200 // characters the storage holds, keys and values together
    const real = Storage.prototype.setItem
    const spy = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function (key, value) {
      let used = 0
      for (let i = 0; i < this.length; i += 1) {
        const k = this.key(i)
        if (k !== key) used += k.length + this.getItem(k).length
      }
      if (used + key.length + String(value).length > limit) {
        throw new DOMException('full', 'QuotaExceededError')
      }
      real.call(this, key, value)
    })
    store.savedIds.value = new Set([7])
    store.readIds.value = new Set(range(1000, 1040))
    expect(() => store.markRead(2000)).not.toThrow()
    spy.mockRestore()
    expect(JSON.parse(localStorage.getItem('news:saved:ann'))).toEqual([7])
    expect(JSON.parse(localStorage.getItem('news:stats:ann')).readCount).toBe(1)
    const read = JSON.parse(localStorage.getItem('news:read:ann'))
    expect(read.length).toBeGreaterThan(0)
    expect(read.at(-1)).toBe(2000)
    expect(read).toEqual(range(1041 - read.length + 1, 1040).concat(2000))
    expect(store.readIds.value.size).toBe(42) // memory keeps everything
  })

  it('other storage failures are ignored', async () => {
    await signedIn()
    const spy = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError')
    })
    expect(() => store.markRead(1)).not.toThrow()
    spy.mockRestore()
  })
})

describe('reader and reading time', () => {
  it('reading counts ten seconds a tick and saves each full minute', async () => {
    await signedIn({ first: [msg(1)] })
    await store.openMessage(1)
    expect(store.selectedMessage.value.id).toBe(1)
    expect(store.readIds.value.has(1)).toBe(true)
    vi.advanceTimersByTime(50_000)
    expect(store.weeklyStats.value.seconds).toBe(50)
    expect(JSON.parse(localStorage.getItem('news:stats:ann')).seconds).toBe(0)
    vi.advanceTimersByTime(10_000)
    expect(JSON.parse(localStorage.getItem('news:stats:ann')).seconds).toBe(60)
    vi.advanceTimersByTime(10_000)
    store.closeReader()
    expect(store.selectedMessageId.value).toBe(null)
    expect(JSON.parse(localStorage.getItem('news:stats:ann')).seconds).toBe(70)
    expect(store.weeklyMinutes.value).toBe(1)
  })

  it('nothing keeps running once the reader and the toasts are closed', async () => {
    await signedIn({ first: [msg(1)] })
    await store.openMessage(1)
    store.showToast('x')
    store.closeReader()
    vi.advanceTimersByTime(2600)
    expect(store.toasts.value).toEqual([])
    expect(vi.getTimerCount()).toBe(WORKSPACE_TIMERS)
  })

  it('opening a second message restarts the timer rather than adding one', async () => {
    await signedIn({ first: [msg(1), msg(2)] })
    await store.openMessage(1)
    await store.openMessage(2)
    vi.advanceTimersByTime(10_000)
    expect(store.weeklyStats.value.seconds).toBe(10)
  })

  it('a message in neither list is found in the cache and opened', async () => {
    await signedIn({ first: [msg(1)] })
    fake.answer('messages_by_ids', ({ ids: asked }) => asked.map((id) => msg(id, { title: 'cached' })))
    await store.openMessage(40)
    expect(store.selectedMessage.value).toMatchObject({ id: 40, title: 'cached' })
    expect(fake.callsOf('fetch_history')).toHaveLength(1)
    pump(fake, { id: 40, type: 'update', title: 'edited', stored: msg(40, { title: 'edited' }) })
    expect(store.selectedMessage.value.title).toBe('edited')
    store.closeReader()
    expect(store.selectedMessage.value).toBe(null)
  })

  it('a message the cache lacks is asked of the service', async () => {
    await signedIn({ first: [msg(1)] })
    fake.answer('messages_by_ids', [])
    answerHistory([[msg(40, { title: 'served' })]])
    await store.openMessage(40)
    expect(fake.callsOf('fetch_history').at(-1).args).toEqual({
      channel: null,
      before: 41,
      q: null,
      limit: 1,
    })
    expect(store.selectedMessage.value.title).toBe('served')
    expect(store.readIds.value.has(40)).toBe(true)
  })

  it('a message found nowhere opens nothing and counts nothing', async () => {
    await signedIn({ first: [msg(1)] })
    fake.answer('messages_by_ids', () => Promise.reject('no cache'))
    answerHistory([[msg(39)]])
    await store.openMessage(40)
    expect(store.selectedMessageId.value).toBe(null)
    expect(store.weeklyStats.value.readCount).toBe(0)
    expect(vi.getTimerCount()).toBe(WORKSPACE_TIMERS)
  })
})

describe('switches and toasts', () => {
  it('toasts stack and each leaves after 2,600 ms', () => {
    store.showToast('a')
    vi.advanceTimersByTime(1000)
    store.showToast('b')
    expect(store.toasts.value.map((t) => t.text)).toEqual(['a', 'b'])
    vi.advanceTimersByTime(1600)
    expect(store.toasts.value.map((t) => t.text)).toEqual(['b'])
    vi.advanceTimersByTime(1000)
    expect(store.toasts.value).toEqual([])
  })

  it('the live switch stops and starts the stream', async () => {
    store.streamState.value = 'online'
    fake.answer('stop_stream', () => Promise.reject('x'))
    await store.toggleLive()
    expect(store.liveEnabled.value).toBe(false)
    expect(store.streamState.value).toBe('offline')
    await store.toggleLive()
    expect(commandsOf(fake)).toEqual(['stop_stream', 'start_stream'])
    expect(store.toasts.value.map((t) => t.text)).toEqual(['已暂停桌面实时推送', '已开启桌面实时推送'])
  })

  it('account centre and unread-only flags', () => {
    store.setAccountOpen(true)
    expect(store.accountOpen.value).toBe(true)
    store.toggleUnreadOnly()
    expect(store.unreadOnly.value).toBe(true)
  })
})

describe('sign-out reset', () => {
  it('empties the signed-in state and keeps the switches, the order and the search texts', async () => {
    await signedIn({ first: [msg(1, { channel_id: 2 })], channels: [{ id: 2, name: 'B' }] })
    await store.selectChannel(2)
    store.markRead(1)
    store.savedIds.value = new Set([1])
    store.newCounts.value = { 3: 1 }
    store.applyChannelOrder([2])
    store.liveEnabled.value = false
    store.streamState.value = 'online'
    store.searchInput.value = 'abc'
    store.setAccountOpen(true)
    store.libraryNote.value = 'note'
    store.showToast('kept')
    const week = store.weeklyStats.value.week
    store.resetFeedStore()
    expect(store.feedMessages.value).toEqual([])
    expect(store.channels.value).toEqual([])
    expect(store.activeChannel.value).toBe(null)
    expect(store.accountOpen.value).toBe(false)
    expect(store.streamState.value).toBe('offline')
    expect(store.readIds.value.size + store.savedIds.value.size + store.laterIds.value.size).toBe(0)
    expect(store.newCounts.value).toEqual({})
    expect(store.libraryNote.value).toBe('')
    expect(store.weeklyStats.value).toEqual({ week, readCount: 0, seconds: 0 })
    expect(store.liveEnabled.value).toBe(false)
    expect(store.channelOrder.value).toEqual([2])
    expect(store.searchInput.value).toBe('abc')
    expect(store.toasts.value.map((t) => t.text)).toEqual(['kept'])
  })

  it('live events still waiting for a frame, or sent before the stream stopped, land nowhere', async () => {
    await signedIn({ first: [msg(1)] })
    vi.stubGlobal('requestAnimationFrame', () => 1)
    vi.stubGlobal('cancelAnimationFrame', () => {})
    try {
      fake.emit('news:event', { ...msg(2), type: 'message' })
      store.resetFeedStore()
      fake.emit('news:event', { ...msg(3), type: 'message' })
      vi.advanceTimersByTime(FRAME_STAND_IN_MS)
      await settle()
      expect(store.feedMessages.value).toEqual([])
      expect(store.newCounts.value).toEqual({})
      expect(fake.callsOf('show_bubble_toast')).toEqual([])
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('leaves the workspace as a sign-in builds it, the search texts and the account flag apart', async () => {
    const workspace = () => ({
      feed: store.feedMessages.value,
      channels: store.channels.value,
      library: store.libraryMessages.value,
      selected: store.selectedMessageId.value,
      channel: store.activeChannel.value,
      libraryView: store.libraryView.value,
      unreadOnly: store.unreadOnly.value,
      error: store.feedError.value,
      note: store.libraryNote.value,
      libraryLoading: store.libraryLoading.value,
      hasMore: store.hasMore.value,
      counts: store.newCounts.value,
      stream: store.streamState.value,
      ids: [store.readIds.value, store.savedIds.value, store.laterIds.value].map((set) => [...set]),
      stats: [store.weeklyStats.value.readCount, store.weeklyStats.value.seconds],
    })
    const spoil = async () => {
      await signedIn({ first: [msg(1)], channels: [{ id: 2, name: 'B' }] })
      store.openMessage(1)
      store.libraryView.value = 'saved'
      store.unreadOnly.value = true
      store.feedError.value = 'failed'
      store.libraryNote.value = 'note'
      store.libraryLoading.value = true
      store.hasMore.value = false
      store.newCounts.value = { 3: 1 }
      store.streamState.value = 'online'
      store.setAccountOpen(true)
      store.markRead(1)
      store.weeklyStats.value = { ...store.weeklyStats.value, readCount: 4, seconds: 40 }
    }
    await spoil()
    store.resetFeedStore()
    const signedOut = workspace()
    await spoil()
    // A sign-in over it, before any of its loads has answered.
    fake.answer('library_ids', () => new Promise(() => {}))
    store.session.value = { server_url: 'https://s.example', logged_in: true, username: 'bo' }
    void store.initWorkspace()
    expect(workspace()).toEqual(signedOut)
  })

  // 账号中心 from the bubble's menu while the sign-in screen shows: the centre opens once signed in.
  it('the account centre asked for while signed out survives the sign-in, and only that', async () => {
    await signedIn()
    store.setAccountOpen(true)
    store.resetFeedStore()
    expect(store.accountOpen.value).toBe(false)
    store.setAccountOpen(true)
    await signedIn()
    expect(store.accountOpen.value).toBe(true)
  })

  it('answers for the signed-out workspace land nowhere', async () => {
    await signedIn()
    const library = deferred()
    const page = deferred()
    fake.answer('library_messages', () => library.promise)
    fake.answer('fetch_history', () => page.promise)
    const opening = store.openLibrary('saved')
    const reloading = store.reloadFeed()
    await settle()
    store.resetFeedStore()
    store.session.value = { username: 'bo', logged_in: true }
    library.resolve([msg(1)])
    page.resolve([msg(2)])
    await opening
    await reloading
    expect(store.feedMessages.value).toEqual([])
    expect(store.savedIds.value.size).toBe(0)
    expect(localStorage.getItem('news:saved:bo')).toBe(null)
    expect(store.libraryLoading.value).toBe(false)
  })

  it('a sign-out during the start stops it before the stream is started', async () => {
    const channels = deferred()
    store.session.value = { username: 'ann', logged_in: true }
    fake.answer('fetch_channels', () => channels.promise)
    const starting = store.initWorkspace()
    await settle()
    store.resetFeedStore()
    channels.resolve([{ id: 1, name: 'A' }])
    await starting
    expect(store.channels.value).toEqual([])
    expect(commandsOf(fake)).not.toContain('start_stream')
  })
})
