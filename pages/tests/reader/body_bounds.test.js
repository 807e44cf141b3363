import { describe, expect, it } from 'vitest'
import {
  MAX_DIRECTION_CONTROLS,
  MAX_FORMAT_RUN,
  MAX_NESTING,
  nestsDeeperThan,
  overFormatBounds,
  withoutFormatCharacters,
} from '../../src/reader/body_bounds.js'

describe('nesting depth', () => {
  const ul = (items) => `<ul>${items}</ul>`
  it.each([
    ['divs at the bound', '<div>'.repeat(MAX_NESTING), false],
    ['divs past the bound', '<div>'.repeat(MAX_NESTING + 1), true],
    ['divs past the bound, in capitals and with attributes', '<DIV title="a>b">'.repeat(MAX_NESTING + 1), true],
    ['nested tables', '<table><tr><td>'.repeat(22), true],
    ['as many divs side by side', '<div>x</div>'.repeat(5000), false],
    ['items whose end tags are left out', ul('<li>a'.repeat(500)), false],
    ['paragraphs whose end tags are left out', '<p>a'.repeat(500), false],
    ['rows and cells whose end tags are left out', `<table>${'<tr><td>a<td>b'.repeat(500)}</table>`, false],
    ['elements that hold nothing', '<br><img src="x"><hr>'.repeat(500), false],
    ['tags in a comment', `<!--${'<div>'.repeat(500)}-->`, false],
    ['end tags of what is not open', `${'</div>'.repeat(500)}<div>`, false],
    ['many unfinished tags', '<a'.repeat(60000), false],
  ])('%s: deeper = %s', (_name, html, deeper) => {
    expect(nestsDeeperThan(html)).toBe(deeper)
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
  ])('%s: past the bounds = %s', (_name, text, over) => {
    expect(overFormatBounds(text)).toBe(over)
  })

  it('are all removed from a plain text', () => {
    expect(withoutFormatCharacters(`a\u202eb\u200b\u2067c\ufeff\u{e0067}d`)).toBe('abcd')
  })
})
