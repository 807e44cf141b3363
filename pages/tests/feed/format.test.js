import { describe, expect, it } from 'vitest'
import { channelName, dedupeById, sortById, toPlainText } from '../../src/format.js'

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
