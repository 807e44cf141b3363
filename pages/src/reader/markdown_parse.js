// The one Markdown dialect of message bodies, shared by the parsing worker and by pages that run
// without workers, so both give the same HTML.

import { Lexer, Marked } from 'marked'

// The lexer asks many of its rules only whether the rest of the body starts with them ("^…"),
// once for every block it reads. The web view's regular-expression engine cannot compile some of
// these rules (a counted group such as "(?:-[ \t]*){3,}") and its fallback tries them at every
// position of the text, so each question read the whole rest of the body: a long body took time
// growing with the square of its length (a 90,000-character list about 2 s, against 0.1 s where
// the rules are compiled). Asked as sticky expressions from position 0, they give the same
// answers and look at the start only.

// Where each alternative of `source` outside every group and class starts: "^a|b" has two.
function topAlternativeStarts(source) {
  const starts = [0]
  let depth = 0
  let inClass = false
  for (let i = 0; i < source.length; i += 1) {
    const c = source[i]
    if (c === '\\') i += 1
    else if (inClass) inClass = c !== ']'
    else if (c === '[') inClass = true
    else if (c === '(') depth += 1
    else if (c === ')') depth -= 1
    else if (c === '|' && depth === 0) starts.push(i + 1)
  }
  return starts
}

/** Whether `rule` can only ever match at the start of the text it is given: "^a|^b", not "^a|b". */
export function matchesAtStartOnly(rule) {
  return (
    rule instanceof RegExp &&
    !/[gmy]/.test(rule.flags) &&
    topAlternativeStarts(rule.source).every((at) => rule.source[at] === '^')
  )
}

/** `rule` as a sticky expression that always starts at position 0: the same matches. */
export function startOnly(rule) {
  const sticky = new RegExp(rule.source, `${rule.flags}y`)
  const exec = RegExp.prototype.exec
  // test, match, search and replace all go through exec.
  sticky.exec = function execFromStart(text) {
    this.lastIndex = 0
    return exec.call(this, text)
  }
  return sticky
}

// The costliest of them, asked of every paragraph and list item, is the heading underlined by a
// line of "=" or "-". Its underline can only come before the paragraph's first blank line, and
// looking for it there first (with expressions the engine compiles) answers most paragraphs. This
// part goes through the library's own tokenizer override: returning false hands the text on to the
// library's rule, returning nothing says there is no such heading here.
const BLANK_LINE = /\n[ \t]*\n/
const UNDERLINE = /\n {0,3}[=-]/

/** Whether `text` has a line starting with "=" or "-" before its first blank line. */
export function underlinedBeforeBlankLine(text) {
  const blank = text.search(BLANK_LINE)
  return UNDERLINE.test(blank < 0 ? text : text.slice(0, blank + 1))
}

const startOnlyRules = new WeakMap()

function withStartOnlyRules(rules) {
  let group = startOnlyRules.get(rules)
  if (!group) {
    group = {}
    for (const [name, rule] of Object.entries(rules)) {
      group[name] = matchesAtStartOnly(rule) ? startOnly(rule) : rule
    }
    startOnlyRules.set(rules, group)
  }
  return group
}

// The library's rules are not part of its documented interface: they are swapped here at the one
// version pinned in package.json, and markdown_parse.test.js names every rule the swap must find.
export class StartOnlyLexer extends Lexer {
  constructor(options) {
    super(options)
    const { rules } = this.tokenizer
    this.tokenizer.rules = {
      ...rules,
      block: withStartOnlyRules(rules.block),
      inline: withStartOnlyRules(rules.inline),
      other: withStartOnlyRules(rules.other),
    }
  }
}

// GitHub-flavoured Markdown, and a single line break inside a paragraph is kept as one.
const markdown = new Marked({
  gfm: true,
  breaks: true,
  hooks: {
    provideLexer() {
      return this.block ? (src, options) => new StartOnlyLexer(options).lex(src) : Lexer.lexInline
    },
  },
  tokenizer: {
    lheading(src) {
      return underlinedBeforeBlankLine(src) ? false : undefined
    },
  },
})

/** A message body (Markdown; anything else counts as empty) as HTML, not yet sanitised. */
export function parseMarkdown(body) {
  return markdown.parse(typeof body === 'string' ? body : '', { async: false })
}
