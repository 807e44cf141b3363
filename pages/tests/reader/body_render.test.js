import { describe, expect, it } from 'vitest'
import { MAX_DIRECTION_CONTROLS, MAX_FORMAT_RUN } from '../../src/reader/body_bounds.js'
import { MAX_PARSED_BODY, MAX_SANITISED_HTML, plainResult, renderBody } from '../../src/reader/body_render.js'
import { htmlText, markdownText } from '../../src/reader/body_text.js'
import { parseMarkdown } from '../../src/reader/markdown_parse.js'
import { SHAPES, firstPast, reopenedRows } from './body_shapes.js'

// What a reader reads: no markup, no Markdown marks, no references, and the body's words.
function expectText(plain, words) {
  expect(plain).not.toMatch(/[<>]|\*\*|&#|&[a-z]+;|^#|\n>/)
  for (const word of words) expect(plain).toContain(word)
}

describe.each(SHAPES)('a body of $name', (shape) => {
  const past = firstPast(shape)

  it('shows as Markdown just within the bounds', () => {
    expect(renderBody(shape.body(past - 1)).markup).toBeDefined()
  })

  it(`shows as its text past the ${shape.bound} bound`, () => {
    const { plain } = renderBody(shape.body(past))
    expectText(plain, ['x'])
  })
})

describe('the bodies of the reports', () => {
  it.each([500, 1000, 1500, 4000])('%i paragraphs that each open bold again show as text', (rows) => {
    const { plain } = renderBody(reopenedRows(rows))
    expect(plain).toBe(Array(rows).fill('x').join('\n\n'))
  })

  it.each([
    ['70 nested divs', `${'<div>'.repeat(70)}正文`, '<div><div>'],
    ['a quote nested 66 levels', `${'>'.repeat(66)} 正文`, '<blockquote>\n<blockquote>'],
  ])('%s show as Markdown', (_name, body, html) => {
    const { markup } = renderBody(body)
    expect(markup).toContain(html)
    expect(markup).toContain('正文')
  })
})

const RLI = '\u2067'
const PDI = '\u2069'
const ZWSP = '\u200b'
const isolated = (count) => `**粗体** ${`${RLI}עברית${PDI} `.repeat(count / 2)}`

describe('format characters', () => {
  it.each([
    ['direction controls at the bound', isolated(MAX_DIRECTION_CONTROLS), true],
    ['direction controls past the bound', isolated(MAX_DIRECTION_CONTROLS + 2), false],
    ['a run at the bound', `**粗体**${ZWSP.repeat(MAX_FORMAT_RUN)}`, true],
    ['a run past the bound', `**粗体**${ZWSP.repeat(MAX_FORMAT_RUN + 1)}`, false],
  ])('%s: shown as Markdown, keeping them = %s', (_name, body, kept) => {
    const { markup } = renderBody(body)
    expect(markup).toContain('<strong>粗体</strong>')
    expect(/\p{Cf}/u.test(markup)).toBe(kept)
  })
})

// Combining marks the bridge bounds may come back as numeric references, which the page decodes.
describe('combining marks written as references', () => {
  const longestRun = (text) => Math.max(0, ...(text.match(/[\p{M}\u200d]+/gu) ?? []).map((run) => [...run].length))
  // What the page draws of a result: the text of its HTML, or its text.
  const drawn = ({ markup, plain }) => {
    if (plain !== undefined) return plain
    const box = document.createElement('div')
    box.innerHTML = markup
    return box.textContent
  }
  it.each([
    ['hexadecimal', `a${'&#x301;'.repeat(10000)}`, 30],
    ['decimal', `a${'&#769;'.repeat(10000)} b`, 30],
    ['among the characters themselves', `a${'\u0301&#x301;'.repeat(5000)}`, 30],
    ['joined by joiners', `a${'&#x301;&#x200d;'.repeat(5000)}`, 30],
    ['reset by a reference to a letter', `a${'&#x301;'.repeat(20)}&#x62;${'&#x301;'.repeat(20)}`, 20],
    ['in a body too long to parse', `a${'&#x301;'.repeat(20000)} ${'文'.repeat(MAX_PARSED_BODY)}`, 30],
    ['in a body whose HTML is past a bound', `${'<div>'.repeat(300)}a${'&#x301;'.repeat(10000)}`, 30],
  ])('%s: at most 30 in a row drawn', (_name, body, longest) => {
    expect(longestRun(drawn(renderBody(body)))).toBe(longest)
  })
})

describe('sizes', () => {
  const paragraph = `**要点** ${'文'.repeat(60)}\n\n`
  const ofLength = (length) => paragraph.repeat(Math.ceil(length / paragraph.length)).slice(0, length)

  it('a body at the longest parsed shows as Markdown', () => {
    expect(renderBody(ofLength(MAX_PARSED_BODY)).markup).toBeDefined()
  })

  it.each([
    ['just longer', MAX_PARSED_BODY + 1],
    ['of a megabyte', 1024 * 1024],
  ])('a longer one, %s, shows all of its text', (_name, length) => {
    const body = `${ofLength(length)}结尾`
    const { plain } = renderBody(body)
    expectText(plain, ['要点 文文'])
    expect(plain).toMatch(/^要点 文+\n\n要点 /)
    expect(plain.endsWith('结尾')).toBe(true)
    expect(plain.split('要点').length).toBe(body.split('**要点**').length)
  })

  // Each "&" is five characters of HTML, in a paragraph.
  const most = Math.floor((MAX_SANITISED_HTML - '<p></p>\n'.length) / 5)
  it.each([
    ['within the longest sanitised shows as Markdown', most, 'markup'],
    ['past it shows as its text', most + 1, 'plain'],
  ])('a body whose HTML is %s', (_name, count, kind) => {
    const body = '&'.repeat(count)
    expect(parseMarkdown(body).length > MAX_SANITISED_HTML).toBe(kind === 'plain')
    const result = renderBody(body)
    expect(Object.keys(result)).toEqual([kind])
    if (kind === 'plain') expect(result.plain).toBe(body)
  })
})

describe('text of HTML', () => {
  it.each([
    ['paragraphs and line breaks', '<p>甲<br>乙</p><p>丙</p>', '甲\n乙\n\n丙'],
    ['spaces as the page shows them', '<p>  a \n  b  </p>\n\n<p>c</p>', 'a b\n\nc'],
    ['a code block as written', '<pre><code>a\n  b &lt;c&gt;\n</code></pre><p>d</p>', 'a\n  b <c>\n\nd'],
    [
      'list items a line each, a list in an item too',
      '<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>',
      'a\nb\nc',
    ],
    ['table cells apart', '<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>', 'a b\nc'],
    [
      'what is never shown left out',
      '<p>a<script>x<p>y</script><style>z</style><template><template>t</template>u</template>b</p>',
      'ab',
    ],
    ['references read', '<p>&lt;b&gt; &amp; &#x4e2d;</p>', '<b> & 中'],
    ['format characters left out', '<p>a\u202eb&#x202E;c\u200b</p>', 'abc'],
    ['a textarea read as text', '<textarea><p>a</p></textarea>', '<p>a</p>'],
  ])('%s', (_name, html, text) => {
    expect(htmlText(html, 1000)).toBe(text)
  })

  it('is cut past the limit', () => {
    expect(htmlText(`<p>${'a'.repeat(50)}</p><p>${'b'.repeat(50)}</p>`, 60)).toBe(
      `${'a'.repeat(50)}\n\n${'b'.repeat(8)}…`,
    )
  })
})

describe('text of Markdown read without its parser', () => {
  it.each([
    [
      'headings, quotes and lists',
      '# 标题\n\n> 引用\n> > 再引\n\n- 一\n  2. 二\n- [x] 三',
      '标题\n\n引用\n再引\n\n一\n二\n三',
    ],
    ['emphasis, code and strikes', '**粗** *斜* _下_ `码` ~~删~~ snake_case', '粗 斜 下 码 删 snake_case'],
    ['links and pictures', '[文](https://a.cn) ![图](x.png) <https://b.cn>', '文 <https://b.cn>'],
    [
      'fences, rules and table rules',
      '```js\nx\n```\n---\n| a | b |\n|---|:-:|\n| 1 | 2 |',
      'x\n| a | b |\n| 1 | 2 |',
    ],
    ['tags and references', '<div title="a">甲</div><!-- 注 -->&amp;&#x4e2d;', '甲 注 &中'],
    ['format characters', 'a\u202eb\u200bc', 'abc'],
    ['unmatched marks', `${'**a'.repeat(3)} _b _c`, 'aaa b c'],
  ])('%s', (_name, source, text) => {
    expect(markdownText(source, 1000)).toBe(text)
  })

  it.each([
    ['brackets', '['.repeat(60000)],
    ['a link never closed', `[a](${'b'.repeat(60000)}`],
    ['a tag never closed', `<a ${'b'.repeat(60000)}`],
    ['comment openings', '<!--'.repeat(15000)],
    ['dashes ending in a letter', `${'-'.repeat(60000)}x`],
    ['quote marks', '> '.repeat(30000)],
    // A run of underscores within a word, under the parsed length: read again from each
    // underscore, over a minute.
    ['an underscore run', `a${'_'.repeat(126000)}b`],
  ])('reads hostile %s once', (_name, source) => {
    expect(markdownText(source, 65536).length).toBeLessThanOrEqual(65536 + 1)
    expect(markdownText(source, Infinity).length).toBeLessThanOrEqual(source.length)
  })

  it('keeps underscores within a word and drops those opening or closing one', () => {
    expect(markdownText('a__b _c_ __d__ e_ _f snake_case_name 中_文', 1000)).toBe(
      'a__b c d e f snake_case_name 中_文',
    )
  })

  it('is what a body never parsed shows, all of it', () => {
    const long = '乙'.repeat(200000)
    expect(plainResult(`**甲**\n${long}`).plain).toBe(`甲\n${long}`)
  })
})
