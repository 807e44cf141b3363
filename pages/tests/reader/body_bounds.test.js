import { describe, expect, it } from 'vitest'
import { parse } from 'parse5'
import {
  MAX_DIRECTION_CONTROLS,
  MAX_ELEMENTS,
  MAX_FORMAT_RUN,
  MAX_NESTING,
  measureBuild,
  overFormatBounds,
  withoutFormatCharacters,
} from '../../src/reader/body_bounds.js'
import { parseMarkdown } from '../../src/reader/markdown_parse.js'
import { SHAPES, firstPast } from './body_shapes.js'

// The elements and depth of the body of the whole document the parser builds of `html`,
// template contents included: what measureBuild counts as it builds, stopping at the bounds.
function built(html) {
  const body = parse(html).childNodes.at(-1).childNodes.at(-1)
  let elements = 0
  let depth = 0
  const stack = [[body, 0]]
  while (stack.length > 0) {
    const [node, level] = stack.pop()
    depth = Math.max(depth, level)
    for (const child of (node.content ?? node).childNodes) {
      if (child.tagName === undefined) continue
      elements += 1
      stack.push([child, level + 1])
    }
  }
  return { elements, depth }
}

describe.each(SHAPES)('what a body of $name builds', (shape) => {
  const past = firstPast(shape)

  it('is counted as the parser builds it, just within the bounds', () => {
    const html = parseMarkdown(shape.body(past - 1))
    const whole = built(html)
    expect(whole.elements).toBeLessThanOrEqual(MAX_ELEMENTS)
    expect(whole.depth).toBeLessThanOrEqual(MAX_NESTING)
    expect(measureBuild(html)).toEqual({ ...whole, past: null })
  })

  it(`is past the ${shape.bound} bound one step further, as the parser builds it`, () => {
    const html = parseMarkdown(shape.body(past))
    const whole = built(html)
    if (shape.bound === 'elements') expect(whole.elements).toBeGreaterThan(MAX_ELEMENTS)
    else expect(whole.depth).toBeGreaterThan(MAX_NESTING)
    expect(measureBuild(html).past).toBe(shape.bound)
  })
})

describe('building stops at a bound', () => {
  it.each([
    ['elements', { maxElements: 100 }, `<p>${'<b>x</b>'.repeat(5000)}`],
    ['nesting', { maxDepth: 10 }, '<div>'.repeat(5000)],
  ])('%s: no more is built than the bound and one', (bound, limits, html) => {
    const { past, elements } = measureBuild(html, limits)
    expect(past).toBe(bound)
    expect(elements).toBe((limits.maxElements ?? 10) + 1)
  })

  it.each([
    ['many elements side by side', '<div>x</div>'.repeat(MAX_ELEMENTS)],
    ['items whose end tags are left out', `<ul>${'<li>a'.repeat(5000)}</ul>`],
    ['paragraphs whose end tags are left out', '<p>a'.repeat(5000)],
    ['rows and cells whose end tags are left out', `<table>${'<tr><td>a<td>b'.repeat(1000)}</table>`],
    ['tags in a comment', `<!--${'<div>'.repeat(50000)}-->`],
    ['end tags of what is not open', `${'</div>'.repeat(50000)}<div>`],
    ['many unfinished tags', '<a'.repeat(60000)],
    ['text in a style element', `<style>${'<div>'.repeat(50000)}</style>`],
  ])('%s: within the bounds', (_name, html) => {
    expect(measureBuild(html).past).toBe(null)
  })
})

describe('format characters', () => {
  const ZWSP = '\u200b'
  const RLO = '\u202e'
  const family = '👨\u200d👩\u200d👧'
  it.each([
    ['ordinary text', '央行开展逆回购操作', false],
    ['a run at the bound', `a${ZWSP.repeat(MAX_FORMAT_RUN)}b`, false],
    ['a run past the bound', `a${ZWSP.repeat(MAX_FORMAT_RUN + 1)}b`, true],
    ['mixed format characters in a run', `a${'\u200e\u2066\ufeff\u00ad'.repeat(5)}b`, true],
    ['direction controls at the bound, apart', `a${RLO}`.repeat(MAX_DIRECTION_CONTROLS), false],
    ['direction controls past the bound, apart', `a${RLO}`.repeat(MAX_DIRECTION_CONTROLS + 1), true],
    ['isolates and their ends', 'a\u2067b\u2069'.repeat(MAX_DIRECTION_CONTROLS), true],
    ['hex references', 'a&#x202E;'.repeat(MAX_DIRECTION_CONTROLS + 1), true],
    ['decimal references', 'a&#8294;b&#8297'.repeat(MAX_DIRECTION_CONTROLS), true],
    ['emoji joined by zero-width joiners', family.repeat(500), false],
    ['direction marks (not controls)', 'a\u200fb\u200e'.repeat(500), false],
  ])('%s', (_name, text, over) => {
    expect(overFormatBounds(text)).toBe(over)
  })

  it('are all removed, also as numeric references, and nothing else', () => {
    expect(withoutFormatCharacters(`a\u202eb\u200b\u2067c\ufeff\u{e0067}d`)).toBe('abcd')
    expect(withoutFormatCharacters('a&#x202E;b&#8297c&#X200b;d &#65; &#x4e2d; &amp;')).toBe(
      'abcd &#65; &#x4e2d; &amp;',
    )
  })
})
