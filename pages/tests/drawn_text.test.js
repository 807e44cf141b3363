import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import {
  MAX_DIRECTION_CONTROLS,
  MAX_JOINERS,
  TITLE_LENGTH,
  bound,
  boundText,
  boundTitle,
} from '../src/drawn_text.js'

const ACUTE = '\u0301'
const RLO = '\u202e'
const marks = (n, mark = ACUTE) => mark.repeat(n)
// The longest run of characters joining the one before them, in code points.
const longestJoinerRun = (text) =>
  Math.max(0, ...(text.match(/[\p{M}\p{Emoji_Modifier}\u200c\u200d]+/gu) ?? []).map((run) => [...run].length))

describe('boundText', () => {
  it.each([
    ['plain text', '今天 3 点开会', '今天 3 点开会'],
    ['a letter with a few marks', `e${marks(3)}`, `e${marks(3)}`],
    ['a run exactly at the bound', `a${marks(MAX_JOINERS)}b`, `a${marks(MAX_JOINERS)}b`],
    ['a run one past the bound', `a${marks(MAX_JOINERS + 1)}b`, `a${marks(MAX_JOINERS)}b`],
    ['one cluster of 100,000 marks', `Z${marks(100000)}`, `Z${marks(MAX_JOINERS)}`],
    ['marks joined by zero-width joiners', `x${`${ACUTE}\u200d`.repeat(50)}y`, `x${`${ACUTE}\u200d`.repeat(15)}y`],
    [
      'emoji modifiers in a run',
      `\u{1F44D}${'\u{1F3FB}'.repeat(40)}`,
      `\u{1F44D}${'\u{1F3FB}'.repeat(MAX_JOINERS)}`,
    ],
    ['Thai with its vowel and tone marks', 'กิ่ง', 'กิ่ง'],
    ['a few direction controls', `${RLO}abc\u202c`, `${RLO}abc\u202c`],
    [
      'direction controls exactly at the bound',
      RLO.repeat(MAX_DIRECTION_CONTROLS),
      RLO.repeat(MAX_DIRECTION_CONTROLS),
    ],
    ['direction controls one past the bound', `a${RLO.repeat(MAX_DIRECTION_CONTROLS + 1)}b`, 'ab'],
  ])('keeps or cuts %s', (_name, text, want) => {
    expect(boundText(text)).toBe(want)
  })

  it('keeps every run of 100 clusters of 1,000 marks within the bound, the letters all there', () => {
    const text = Array.from({ length: 100 }, (_, i) => String.fromCharCode(0x61 + (i % 26)) + marks(1000)).join('')
    const out = boundText(text)
    expect(longestJoinerRun(out)).toBe(MAX_JOINERS)
    expect(out.replace(/\p{M}/gu, '')).toBe(text.replace(/\p{M}/gu, ''))
  })

  it('leaves out every one of 100,000 direction controls, keeping the text between them', () => {
    const out = boundText(`a${RLO}`.repeat(100000))
    expect(out).toBe('a'.repeat(100000))
  })
})

describe('boundTitle', () => {
  it.each([
    ['a short title', '央行宣布降准', '央行宣布降准'],
    ['a title at the length', 'x'.repeat(TITLE_LENGTH), 'x'.repeat(TITLE_LENGTH)],
    ['a title past it', 'x'.repeat(TITLE_LENGTH + 1), `${'x'.repeat(TITLE_LENGTH)}…`],
    // Counted in characters: a pair of UTF-16 units is never split.
    ['astral characters', '\u{1F600}'.repeat(TITLE_LENGTH + 5), `${'\u{1F600}'.repeat(TITLE_LENGTH)}…`],
    ['100,000 direction overrides', `央行${RLO.repeat(100000)}降准`, '央行降准'],
    [
      'as many overrides as may stay, past the length',
      RLO.repeat(MAX_DIRECTION_CONTROLS),
      `${RLO.repeat(TITLE_LENGTH)}…`,
    ],
    ['one cluster of 100,000 marks', `T${marks(100000)}`, `T${marks(MAX_JOINERS)}`],
  ])('bounds %s', (_name, title, want) => {
    expect(boundTitle(title)).toBe(want)
  })
})

describe('bound', () => {
  it('bounds every text of an answer, titles to their length, leaving the rest alone', () => {
    const long = `T${marks(5000)}`
    const answer = {
      rows: [{ id: 1, title: 'x'.repeat(1000), body: long, images: ['https://a.example/p.png'], level: 2 }],
      channels: [{ id: 3, name: long }],
      toast: { id: 1, title: `新${RLO.repeat(1000)}闻`, channel: long, urgent: false },
      bytes: [0, 1, 255],
      none: null,
    }
    expect(bound(answer)).toEqual({
      rows: [
        {
          id: 1,
          title: `${'x'.repeat(TITLE_LENGTH)}…`,
          body: `T${marks(MAX_JOINERS)}`,
          images: ['https://a.example/p.png'],
          level: 2,
        },
      ],
      channels: [{ id: 3, name: `T${marks(MAX_JOINERS)}` }],
      toast: { id: 1, title: '新闻', channel: `T${marks(MAX_JOINERS)}`, urgent: false },
      bytes: [0, 1, 255],
      none: null,
    })
    expect(bound(long)).toBe(`T${marks(MAX_JOINERS)}`)
    expect(bound(7)).toBe(7)
  })
})

// The one place texts come in: answers, errors and events through the bridge.
describe('the bridge', () => {
  let bridge
  beforeEach(async () => {
    vi.resetModules()
    delete window.webkit
    bridge = await import('../src/bridge.js')
  })
  afterEach(() => {
    delete window.webkit
  })
  const install = (reply) => {
    window.webkit = { messageHandlers: { velmora: { postMessage: (message) => reply(message) } } }
  }
  const heavy = `Z${marks(100000)}`

  it.each([
    ['an answer', async () => [{ id: 1, title: heavy }], async () => bridge.invoke('feed_page', {})],
    [
      'an answer to a call that carries bytes',
      async () => ({ title: heavy }),
      async () => bridge.invoke('upload_avatar', { bytes: new Uint8Array([1]) }),
    ],
  ])('bounds %s', async (_name, reply, call) => {
    install(reply)
    const answer = await call()
    expect(longestJoinerRun(JSON.stringify(answer))).toBe(MAX_JOINERS)
  })

  it('bounds an error text', async () => {
    install(() => Promise.reject(new Error(heavy)))
    await expect(bridge.invoke('fetch_channels')).rejects.toBe(`Z${marks(MAX_JOINERS)}`)
  })

  it('bounds an event payload', async () => {
    const seen = []
    await bridge.listen('news:event', ({ payload }) => seen.push(payload))
    window.__velmoraEvent('news:event', {
      type: 'message',
      id: 9,
      title: `标题${RLO.repeat(100000)}`,
      body: heavy,
    })
    expect(seen).toEqual([{ type: 'message', id: 9, title: '标题', body: `Z${marks(MAX_JOINERS)}` }])
  })
})
