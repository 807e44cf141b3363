// The windowed list's parts that need no page: the slot keys handed to the items in the
// document as the window moves, the search for the item at a scroll offset and the texts kept
// for the items shown, and the collection asked for after a long scroll.
import { describe, expect, it, vi } from 'vitest'
import { createSlotKeys, indexAt, recentMemo } from '../../src/feed/windowing.js'
import { createMemoryReleaser } from '../../src/feed/release_memory.js'

const keysOf = (map, ids) => ids.map((id) => map.get(id))

describe('createSlotKeys', () => {
  it('keeps the keys of items that stay and hands the keys of those that left to those that came', () => {
    const keysFor = createSlotKeys()
    const first = keysFor([10, 9, 8, 7])
    expect(new Set(first.values()).size).toBe(4)
    // One step down: 10 leaves, 6 comes in, in the element 10 had.
    const second = keysFor([9, 8, 7, 6])
    expect(keysOf(second, [9, 8, 7])).toEqual(keysOf(first, [9, 8, 7]))
    expect(second.get(6)).toBe(first.get(10))
    // A whole new window takes the same keys: no new element for a jump.
    const third = keysFor([100, 99, 98, 97])
    expect(new Set(third.values())).toEqual(new Set(first.values()))
    // Nor for a window that shrank and grows again.
    keysFor([100])
    const fourth = keysFor([50, 49, 48, 47])
    expect(new Set(fourth.values())).toEqual(new Set(first.values()))
  })

  it.each([
    ['the window grows', [9, 8, 7, 6, 5, 4], 6],
    ['the window shrinks', [9], 1],
    ['the list is emptied', [], 0],
  ])('gives a key of its own to every item when %s', (_name, ids, distinct) => {
    const keysFor = createSlotKeys()
    keysFor([10, 9, 8, 7])
    const keys = keysFor(ids)
    expect(keys.size).toBe(ids.length)
    expect(new Set(keys.values()).size).toBe(distinct)
  })

  it('never hands on the key of a retired item, whose element must leave with it', () => {
    const keysFor = createSlotKeys()
    const first = keysFor([3, 2, 1])
    const second = keysFor([2, 1, 0], (id) => id === 3)
    expect(second.get(0)).not.toBe(first.get(3))
    // Nor later, when it is no longer retired.
    const third = keysFor([1, 0, -1])
    expect([...third.values()]).not.toContain(first.get(3))
  })
})

describe('indexAt', () => {
  // Three items of 100, 50 and 200 px, 10 px apart.
  const offsets = Float64Array.of(0, 110, 170, 380)
  it.each([
    [-500, 0],
    [0, 0],
    [109, 0],
    [110, 1],
    [169, 1],
    [170, 2],
    [379, 2],
    [380, 3],
    [5000, 3],
  ])('at %i px is item %i', (y, index) => {
    expect(indexAt(offsets, 3, y)).toBe(index)
  })
})

describe('recentMemo', () => {
  it('makes a value once while its item is among the last asked for, and lets the oldest go', () => {
    const made = []
    const memo = recentMemo(2, (item) => {
      made.push(item.id)
      return `text ${item.id}`
    })
    const [a, b, c] = [{ id: 1 }, { id: 2 }, { id: 3 }]
    expect([memo(a), memo(b), memo(a)]).toEqual(['text 1', 'text 2', 'text 1'])
    expect(made).toEqual([1, 2])
    // a was asked for last, so c pushes b out, not a.
    memo(c)
    memo(a)
    expect(made).toEqual([1, 2, 3])
    memo(b)
    expect(made).toEqual([1, 2, 3, 2])
    // A value that is an empty text is kept like any other.
    const empty = recentMemo(2, () => {
      made.push('empty')
      return ''
    })
    empty(a)
    empty(a)
    expect(made.filter((m) => m === 'empty')).toHaveLength(1)
  })
})

describe('createMemoryReleaser', () => {
  // Moves of the list's window (cards moved over), with ms waited after each; the number of
  // collections asked for at the end.
  it.each([
    ['a short scroll', [[50, 5000]], 0],
    [
      'a long scroll, once it rests',
      [
        [120, 100],
        [-90, 5000],
      ],
      1,
    ],
    [
      'a long scroll still going',
      [
        [150, 1500],
        [60, 1500],
        [40, 1500],
      ],
      0,
    ],
    [
      'two long scrolls with a rest between',
      [
        [250, 3000],
        [10, 10],
        [240, 3000],
      ],
      2,
    ],
    [
      'a long scroll, then a short one',
      [
        [300, 3000],
        [20, 5000],
      ],
      1,
    ],
    ['a live message a second, never resting', [[200, 1000], ...Array(12).fill([1, 1000])], 1],
    ['a scroll going on for 40 s', Array(40).fill([20, 1000]), 2],
  ])('%s', (_name, moves, collections) => {
    vi.useFakeTimers()
    try {
      const release = vi.fn()
      const releaser = createMemoryReleaser({ cards: 200, idleMs: 2000, maxWaitMs: 10000, release })
      for (const [count, wait] of moves) {
        releaser.moved(count)
        vi.advanceTimersByTime(wait)
      }
      expect(release).toHaveBeenCalledTimes(collections)
    } finally {
      vi.useRealTimers()
    }
  })

  it('asks nothing once stopped', () => {
    vi.useFakeTimers()
    try {
      const release = vi.fn()
      const releaser = createMemoryReleaser({ cards: 10, idleMs: 100, release })
      releaser.moved(50)
      releaser.stop()
      vi.advanceTimersByTime(1000)
      expect(release).not.toHaveBeenCalled()
    } finally {
      vi.useRealTimers()
    }
  })

  it('calls the engine function when the page has one, and does without it', () => {
    vi.useFakeTimers()
    try {
      const releaser = createMemoryReleaser({ cards: 1, idleMs: 1 })
      releaser.moved(5)
      expect(() => vi.advanceTimersByTime(5)).not.toThrow()
      globalThis.velmoraReleaseMemory = vi.fn()
      releaser.moved(5)
      vi.advanceTimersByTime(5)
      expect(globalThis.velmoraReleaseMemory).toHaveBeenCalledTimes(1)
    } finally {
      delete globalThis.velmoraReleaseMemory
      vi.useRealTimers()
    }
  })
})
