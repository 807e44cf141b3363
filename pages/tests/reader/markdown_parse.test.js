import { afterEach, describe, expect, it, vi } from 'vitest'
import { Lexer, Marked } from 'marked'
import {
  StartOnlyLexer,
  matchesAtStartOnly,
  parseMarkdown,
  startOnly,
  underlinedBeforeBlankLine,
} from '../../src/reader/markdown_parse.js'
import pkg from '../../package.json'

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

// Every rule of the pinned version that the lexer asks only at the start of the text. The web view's
// engine reads the whole rest of a body for some of them unless they are sticky, which no test in
// Node can see: a new version that renames, drops or reshapes one of them must fail here, not go
// slow in the program.
const PATCHED_RULES = {
  block: ['blockquote', 'code', 'def', 'fences', 'heading', 'hr', 'html', 'lheading'].concat([
    'lheadingAfterDef',
    'list',
    'newline',
    'paragraph',
    'table',
    'text',
  ]),
  inline: ['autolink', 'br', 'code', 'del', 'delLDelim', 'emStrongLDelim', 'escape', 'link'].concat([
    'nolink',
    'punctuation',
    'reflink',
    'tag',
    'text',
    'url',
  ]),
  other: [
    'listInterruptsParagraph',
    'indentCodeCompensation',
    'beginningSpace',
    'startingSpaceChar',
    'leadingSpaceTab',
    'blankLine',
    'textIndentedContinuation',
    'blockquoteStart',
    'blockquoteFenceOpen',
    'blockquoteFenceClose',
    'blockquoteListItemStart',
    'nestedBlockMarker',
    'listSetextUnderline',
    'listIsTask',
    'listReplaceTask',
    'hrefBrackets',
    'tableHeader',
    'tableAlignRight',
    'tableAlignCenter',
    'tableAlignLeft',
    'startATag',
    'endATag',
    'startPreScriptTag',
    'endPreScriptTag',
    'startAngleBracket',
    'pedanticHrefTitle',
    'notSpaceStart',
    'nestedContainerMarkers',
  ],
}
const patchedRules = Object.entries(PATCHED_RULES).flatMap(([group, names]) => names.map((name) => [group, name]))

describe('the Markdown library patch', () => {
  afterEach(() => vi.restoreAllMocks())

  it('is made against one pinned version of the library', () => {
    expect(pkg.dependencies.marked).toMatch(/^\d+\.\d+\.\d+$/)
  })

  it('is the lexer the message parse runs', () => {
    const lex = vi.spyOn(StartOnlyLexer.prototype, 'lex')
    parseMarkdown('# 标题\n\n正文')
    expect(lex).toHaveBeenCalled()
  })

  const library = new Lexer({ gfm: true, breaks: true }).tokenizer.rules
  it.each(patchedRules)('finds the rule %s.%s, asked at the start only', (group, name) => {
    expect(matchesAtStartOnly(library[group][name])).toBe(true)
  })

  it.each(patchedRules)('makes %s.%s sticky in the lexer', (group, name) => {
    const lexer = new StartOnlyLexer({ gfm: true, breaks: true })
    const rule = lexer.tokenizer.rules[group][name]
    expect(rule.sticky).toBe(true)
    expect(rule.source).toBe(library[group][name].source)
  })

  it("the tokenizer asks the swapped rules, not the library's", () => {
    const lexer = new StartOnlyLexer({ gfm: true, breaks: true })
    const { block, inline } = lexer.tokenizer.rules
    const asked = [vi.spyOn(block.hr, 'exec'), vi.spyOn(block.paragraph, 'exec'), vi.spyOn(inline.text, 'exec')]
    lexer.lex('段落 *强调*\n\n---\n\n正文')
    for (const spy of asked) expect(spy).toHaveBeenCalled()
  })
})

describe('the underline pre-check', () => {
  it.each([
    ['标题\n===', true],
    ['一\n二\n   ---\n正文', true],
    ['段\n\n---', false],
    ['段\n  \n===', false],
    ['段\n    ---', false],
    ['段 - 没有下划线\n续行', false],
    ['', false],
  ])('%j has an underline before its first blank line: %s', (text, expected) => {
    expect(underlinedBeforeBlankLine(text)).toBe(expected)
  })

  it('leaves a paragraph without one to the paragraph rule, never asking the heading rule', () => {
    const lexer = new StartOnlyLexer({ gfm: true, breaks: true })
    const heading = vi.spyOn(lexer.tokenizer.rules.block.lheading, 'exec')
    parseMarkdown('段落\n续行\n\n---')
    expect(heading).not.toHaveBeenCalled()
    parseMarkdown('标题\n---')
    expect(heading).toHaveBeenCalled()
    vi.restoreAllMocks()
  })
})
