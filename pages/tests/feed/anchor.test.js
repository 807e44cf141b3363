// Holding the card at the top of the view while the list changes: on a laid-out column of cards
// (heights in px, 12 px apart, the list 80 px below the pane's top), the list is changed under
// a reader scrolled 1,500 px down and scrolled by the shift the anchor asks for.
import { describe, expect, it } from 'vitest'
import { anchorShift, findAnchor } from '../../src/feed/anchor.js'

const GAP = 12
const LIST_TOP = 80

// Cards as {id, h}; the boxes they make in the viewport at `scrollTop` (the pane's top is 0).
function boxes(cards, scrollTop) {
  let top = LIST_TOP - scrollTop
  return cards.map(({ id, h }) => {
    const box = { id, top, bottom: top + h }
    top += h + GAP
    return box
  })
}

const column = (ids, h = 150) => ids.map((id) => ({ id, h }))
const topOf = (cards, scrollTop, id) => boxes(cards, scrollTop).find((b) => b.id === id).top

describe('findAnchor', () => {
  it('takes the first card not wholly above the view, and the next ones in case it goes', () => {
    const cards = column([30, 29, 28, 27, 26, 25, 24])
    // Card 29 spans 242..392, card 28 404..554 in list coordinates.
    expect(findAnchor(0, boxes(cards, 300))).toEqual([
      { id: 29, offset: -58 },
      { id: 28, offset: 104 },
      { id: 27, offset: 266 },
    ])
    // A card whose bottom is exactly at the top of the view is above it.
    expect(findAnchor(0, boxes(cards, 80 + 150))[0].id).toBe(29)
  })

  it('finds nothing without cards in or below the view', () => {
    expect(findAnchor(0, [])).toBe(null)
    expect(findAnchor(0, boxes(column([2, 1]), 5000))).toBe(null)
  })
})

describe('anchorShift', () => {
  const before = column([40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25])
  const SCROLL = 1500

  it.each([
    ['one new message above', (c) => [{ id: 41, h: 150 }, ...c], 0],
    [
      'three new messages of other heights',
      (c) => [{ id: 43, h: 90 }, { id: 42, h: 260 }, { id: 41, h: 150 }, ...c],
      0,
    ],
    ['a recall above', (c) => c.filter((m) => m.id !== 38), 0],
    ['an update above that makes its card taller', (c) => c.map((m) => (m.id === 36 ? { ...m, h: 310 } : m)), 0],
    ['an update above that makes its card shorter', (c) => c.map((m) => (m.id === 39 ? { ...m, h: 70 } : m)), 0],
    // The top card itself is recalled: the next one stays where it was.
    ['a recall of the top card', (c) => c.filter((m) => m.id !== 32), 1],
    ['a change below the view', (c) => c.filter((m) => m.id !== 26), 0],
  ])('keeps the top card in place after %s', (_name, change, held) => {
    const anchor = findAnchor(0, boxes(before, SCROLL))
    expect(anchor[0].id).toBe(32)
    const after = change(before)
    const shift = anchorShift(anchor, 0, boxes(after, SCROLL))
    const id = anchor[held].id
    expect(topOf(after, SCROLL + shift, id)).toBeCloseTo(topOf(before, SCROLL, id), 6)
  })

  it('gives null when none of the remembered cards is left', () => {
    const anchor = findAnchor(0, boxes(before, SCROLL))
    expect(anchorShift(anchor, 0, boxes(column([99, 98]), 0))).toBe(null)
  })
})
