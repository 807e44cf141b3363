import { describe, expect, it } from 'vitest'
import { Marked } from 'marked'
import { matchesAtStartOnly, parseMarkdown, startOnly } from '../../src/reader/markdown_parse.js'

// The library's own parse of the same dialect: the start-only rules must not change any answer.
const plainMarked = new Marked({ gfm: true, breaks: true })

describe('the parse with start-only rules', () => {
  it.each([
    ['thematic breaks between paragraphs', 'a\n\n---\n\nb\n\n* * *\n\n___\n\nc'],
    ['setext headings', '标题\n===\n\n小标题\n---\n正文'],
    ['a heading underlined after several lines', '一\n二\n三\n  ===\n正文'],
    ['a line of dashes after a blank line', '段\n\n---\n\n段\n   \n==='],
    ['underlined headings in list items and quotes', '- 项\n  ---\n\n> 引\n> ===\n\n[a]: https://e.cn\n标题\n---'],
    ['block quotes, nested and lazy', '> 一\n>> 二\n懒行\n\n> 三'],
    ['HTML blocks', '<div>\n*不解析*\n</div>\n\n<!-- 注释 -->\n\n<p>段</p>\n\n正文'],
    ['tables', '| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 | 4 |\n\n正文'],
    ['autolinks and e-mail addresses', '见 https://e.cn/a 与 www.e.cn，以及 a@b.cn 和 mailto:c@d.cn'],
    ['a list that ends in a break', '- 一\n- 二\n---\n- 三'],
    [
      'a long list of ordinary items',
      Array.from({ length: 300 }, (_, i) => `- 第${i}条 **要点** [链接](https://e.cn/${i})`).join('\n'),
    ],
    ['ordered lists with paragraphs', '1. 一\n\n   续\n2. 二\n\n10) 十'],
    ['a definition and a reference link', '[a]: https://e.cn "t"\n\n[链接][a]'],
    ['code after a list', '- a\n\n```js\nx\n```\n\n    indented'],
    ['emphasis and strikethrough', '**粗** *斜* ~~删~~ `码` __粗__'],
  ])('%s: the same HTML as the library gives', (_name, body) => {
    expect(parseMarkdown(body)).toBe(plainMarked.parse(body))
  })
})

describe('start-only rules', () => {
  it.each([
    [/^a/, true],
    [/^a|^b/, true],
    [/^(?:a|b)c/, true],
    [/^[|]a/, true],
    [/^a\|b/, true],
    [/^(a)|^(b)/i, true],
    [/^a|b/, false],
    [/a|^b/, false],
    [/a/, false],
    [/^a/g, false],
    [/^a/m, false],
    ['^a', false],
  ])('%s is asked only at the start: %s', (rule, expected) => {
    expect(matchesAtStartOnly(rule)).toBe(expected)
  })

  it('give the same answers as the rule, whatever was asked before', () => {
    const rule = /^ {0,3}((?:-[\t ]*){3,})(?:\n+|$)/
    const sticky = startOnly(rule)
    for (const text of ['---\nrest', 'x\n---', '- - -', '---', 'a---']) {
      expect(sticky.exec(text)?.[0]).toBe(rule.exec(text)?.[0])
      expect(sticky.test(text)).toBe(rule.test(text))
      expect(text.replace(sticky, '#')).toBe(text.replace(rule, '#'))
    }
  })
})
