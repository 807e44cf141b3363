import { describe, expect, it } from 'vitest'
import {
  channelName,
  dedupeById,
  PLAIN_SOURCE_LIMIT,
  plainExcerpt,
  readingMinutes,
  replaceMarkdownLinks,
  sortById,
  toPlainText,
} from '../../src/format.js'

// Far above the linear cost (tens of ms) and far below what the old expressions took on these
// shapes (minutes), so a loaded machine does not fail the check and a quadratic pass still does.
const LINEAR_BOUND_MS = 3000

describe('toPlainText', () => {
  it.each([
    [undefined, ''],
    [null, ''],
    ['', ''],
    ['# Title\n\n> quoted **bold** _em_ ~~gone~~ `code`', 'Title quoted bold em gone code'],
    ['see ![chart](https://x/a.png) here', 'see here'],
    ['read [the report](https://x/r) now', 'read the report now'],
    ['![only a picture](/p.png)', ''],
    ['a\n\n\tb   c  ', 'a b c'],
    ['[a](x) and [b](y)', 'a and b'],
    ['a [label without target] b', 'a [label without target] b'],
  ])('%j -> %j', (input, expected) => {
    expect(toPlainText(input)).toBe(expected)
  })
})

describe('replaceMarkdownLinks', () => {
  const IMAGE = /!\[[^\]]*\]\([^)]*\)/g
  const LINK = /\[([^\]]*)\]\([^)]*\)/g

  // Gives what the plain expressions give, on the shapes where brackets nest, break or stay open.
  it.each([
    'plain text',
    '[a](x) [b](y)',
    '[a [b](c)',
    '[a] (b) [c](d',
    '[a]](b)',
    '[[a](b)](c)',
    '![a](b) [c](d) ![e](f',
    '!![a](b)',
    '[a\nb](c\nd)',
    '[]()',
    '[a](b)(c)',
    '[a]',
    '(b)',
    ']([',
  ])('%j', (text) => {
    expect(replaceMarkdownLinks(text, true)).toBe(text.replace(IMAGE, ''))
    expect(replaceMarkdownLinks(text)).toBe(text.replace(LINK, '$1'))
  })

  it('agrees with the expressions on random bracket soup', () => {
    let seed = 7
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648
    for (let n = 0; n < 500; n++) {
      const text = Array.from({ length: 24 }, () => '![]()a '[Math.floor(random() * 7)]).join('')
      expect(replaceMarkdownLinks(text, true)).toBe(text.replace(IMAGE, ''))
      expect(replaceMarkdownLinks(text)).toBe(text.replace(LINK, '$1'))
    }
  })

  // Shapes the expressions take minutes over: every opening scans to the end of the text.
  it.each([
    ['openings without a closing', '['.repeat(400000)],
    ['pictures without a closing', '!['.repeat(200000)],
    ['closings without a target', '[a]'.repeat(130000)],
    ['targets never closed', '[a]('.repeat(100000)],
  ])('stays fast on %s', (_name, text) => {
    const started = performance.now()
    replaceMarkdownLinks(replaceMarkdownLinks(text, true))
    expect(performance.now() - started).toBeLessThan(LINEAR_BOUND_MS)
  })
})

describe('excerpts of very long bodies', () => {
  it('look at the start of the body only', () => {
    const body = `**开头**${'字'.repeat(PLAIN_SOURCE_LIMIT)}[尾](x)`
    expect(plainExcerpt(body, 4)).toBe('开头字字')
    expect(plainExcerpt(undefined, 4)).toBe('')
  })

  it('estimate the reading time from the start', () => {
    const body = '字'.repeat(PLAIN_SOURCE_LIMIT * 4)
    expect(readingMinutes(body)).toBe(Math.round((PLAIN_SOURCE_LIMIT * 4) / 400))
  })

  it.each([
    ['unclosed brackets', '['.repeat(4 << 20)],
    ['an underscore run', 'a_'.repeat(2 << 20)],
    ['a white space run', ' \n'.repeat(2 << 20)],
  ])('stay fast on 4 MB of %s', (_name, body) => {
    const started = performance.now()
    plainExcerpt(body, 120)
    readingMinutes(body)
    expect(performance.now() - started).toBeLessThan(LINEAR_BOUND_MS)
  })
})

describe('channelName', () => {
  const channels = [
    { id: 1, name: '要闻' },
    { id: 3, name: '市场' },
  ]
  it.each([
    [3, '市场'],
    [2, '未分类'],
    [null, '未分类'],
    [undefined, '未分类'],
    [0, '未分类'],
  ])('id %j -> %s', (id, name) => {
    expect(channelName(channels, id)).toBe(name)
  })
})

describe('id lists', () => {
  it('sortById sorts ascending in place', () => {
    const list = [{ id: 3 }, { id: 1 }, { id: 2 }]
    expect(sortById(list)).toBe(list)
    expect(list.map((m) => m.id)).toEqual([1, 2, 3])
  })

  it('dedupeById keeps the first position and the last value', () => {
    const list = [
      { id: 2, v: 'a' },
      { id: 1, v: 'b' },
      { id: 2, v: 'c' },
      { id: 1, v: 'd' },
      { id: 5, v: 'e' },
    ]
    expect(dedupeById(list)).toEqual([
      { id: 2, v: 'c' },
      { id: 1, v: 'd' },
      { id: 5, v: 'e' },
    ])
  })
})
