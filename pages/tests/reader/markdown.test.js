// @vitest-environment jsdom
// DOMPurify needs a faithful DOM to work on; the default test DOM walks trees differently.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { h, nextTick, ref } from 'vue'
import { fakeBridge } from '../fake_bridge.js'
import {
  createMarkdownRenderer,
  FIRST_PART_CHARS,
  insertSanitised,
  interceptLinkClick,
  isAllowedLinkTarget,
  MAX_PARSED_BODY,
  MAX_SANITISED_HTML,
  renderMarkdown,
  renderNow,
  sanitizeHtml,
} from '../../src/reader/markdown.js'
import { plainResult, renderBody } from '../../src/reader/body_render.js'
import { ELEMENT_CHARS, SLICE_CHARS } from '../../src/reader/slices.js'
import xssCorpus from '../../../tests/desktop/xss_corpus.json'
import { parseMarkdown } from '../../src/reader/markdown_parse.js'
import MarkdownBody from '../../src/reader/MarkdownBody.vue'
import { flush, mount } from '../mount.js'
import { viaPictureRoute } from '../picture_route.js'

beforeEach(() => fakeBridge.reset())

function dom(html) {
  const box = document.createElement('div')
  box.innerHTML = html
  return box
}

describe('Markdown', () => {
  it.each([
    ['a single line break stays a break', '甲\n乙', '<p>甲<br>乙</p>'],
    ['tables', '| a | b |\n|---|---|\n| 1 | 2 |', '<td>1</td>'],
    ['strikethrough', '~~旧~~', '<del>旧</del>'],
    ['autolinks', 'see https://example.com/x', '<a href="https://example.com/x">'],
    ['code blocks keep their text escaped', '```\n<b>x</b>\n```', '&lt;b&gt;x&lt;/b&gt;'],
  ])('%s', (_name, body, part) => {
    expect(renderMarkdown(body)).toContain(part)
  })

  it('renders a missing body as nothing', () => {
    expect(renderMarkdown(undefined)).toBe('')
    expect(renderMarkdown(null)).toBe('')
  })
})

describe('sanitiser', () => {
  // Each payload, and what must not survive it.
  it.each([
    ['script', '<script>window.__x=1</script>', 'script'],
    ['event handler', '<img src="x" onerror="window.__x=1">', '[onerror]'],
    ['handler on a link', '<a href="https://a.cn" onclick="1">a</a>', '[onclick]'],
    ['svg', '<svg onload="1"><circle r="1"/></svg>', 'svg, circle, [onload]'],
    ['math', '<math><mtext><img src=x onerror=1></mtext></math>', 'math, mtext, [onerror]'],
    ['style element', '<style>body{display:none}</style>', 'style'],
    ['style attribute', '<p style="position:fixed;inset:0">cover</p>', '[style]'],
    [
      'form and fields',
      '<form action="https://e.cn"><input name="p"><button>go</button><textarea></textarea><select><option>1</option></select></form>',
      'form, input, button, textarea, select',
    ],
    ['image map', '<img usemap="#m"><map name="m"><area href="https://e.cn" shape="rect"></map>', 'map, area'],
    [
      'frames and plug-ins',
      '<iframe src="https://e.cn"></iframe><object data="x"></object><embed src="x">',
      'iframe, object, embed',
    ],
    ['srcdoc', '<iframe srcdoc="<script>1</script>"></iframe>', 'iframe, [srcdoc]'],
    ['marquee, which moves for as long as it is shown', '<marquee>news</marquee>', 'marquee'],
    ['meta refresh', '<meta http-equiv="refresh" content="0;url=https://e.cn">', 'meta'],
    ['base', '<base href="https://e.cn/">', 'base'],
    ['link element', '<link rel="stylesheet" href="https://e.cn/a.css">', 'link'],
    ['frameset', '<frameset><frame src="https://e.cn"></frameset>', 'frameset, frame'],
    ['template', '<template><script>1</script></template>', 'template, script'],
    ['formaction', '<button formaction="javascript:1">x</button>', 'button, [formaction]'],
    ['mutation: noscript', '<noscript><p title="</noscript><img src=x onerror=1>">', '[onerror]'],
    ['mutation: svg in p', '<svg></p><style><a id="</style><img src=1 onerror=1>">', '[onerror], svg'],
    [
      'mutation: math/mglyph',
      '<math><mtext><table><mglyph><style><img src=x onerror=1>',
      '[onerror], math, mglyph',
    ],
  ])('%s', (_name, html, banned) => {
    const out = dom(sanitizeHtml(html))
    expect(out.querySelectorAll(banned)).toHaveLength(0)
  })

  it.each([
    ['javascript:', '[a](javascript:alert(1))'],
    ['javascript: with a tab in the scheme', '<a href="jav\tascript:alert(1)">a</a>'],
    ['javascript: with an entity', '<a href="jav&#x09;ascript:alert(1)">a</a>'],
    ['JavaScript: in capitals', '<a href="JaVaScRiPt:alert(1)">a</a>'],
    ['data:', '[a](data:text/html;base64,PHNjcmlwdD4xPC9zY3JpcHQ+)'],
    ['vbscript:', '<a href="vbscript:msgbox(1)">a</a>'],
    ['file:', '[a](file:///etc/passwd)'],
    ['app scheme', '[a](app://localhost/index.html)'],
    ['relative', '[a](/index.html)'],
    ['protocol-relative', '[a](//e.cn/x)'],
    ['fragment', '[a](#top)'],
  ])('a link to %s loses its target', (_name, body) => {
    const a = dom(renderMarkdown(body)).querySelector('a')
    expect(a).not.toBeNull()
    expect(a.hasAttribute('href')).toBe(false)
  })

  it.each([
    ['https://example.com/a?b=1'],
    ['http://example.com/'],
    ['mailto:desk@example.com'],
    ['tel:+86-10-1234'],
    ['HTTPS://EXAMPLE.COM/'],
  ])('a link to %s keeps it exactly', (href) => {
    const a = dom(renderMarkdown(`[链接](${href})`)).querySelector('a')
    expect(a.getAttribute('href')).toBe(href)
  })

  it('never lets a link pick its own window', () => {
    const a = dom(sanitizeHtml('<a href="https://a.cn" target="_blank">a</a>')).querySelector('a')
    expect(a.hasAttribute('target')).toBe(false)
  })

  it('shows pictures from the web and from data through the picture route, relative ones as they are', () => {
    const out = dom(
      renderMarkdown('![a](https://s.cn/a.png) ![b](data:image/png;base64,iVBORw0KGgo=) ![c](/media/c.png)'),
    )
    expect([...out.querySelectorAll('img')].map((i) => i.getAttribute('src'))).toEqual([
      viaPictureRoute('https://s.cn/a.png'),
      viaPictureRoute('data:image/png;base64,iVBORw0KGgo='),
      '/media/c.png',
    ])
  })

  it.each([
    ['a dialog role', '<div role="dialog" aria-modal="true" aria-label="系统提示">x</div>', 'div'],
    ['an alert role', '<p role="alert">x</p>', 'p'],
    ['labels and descriptions', '<a href="https://a.cn" aria-label="返回" aria-describedby="m">x</a>', 'a'],
    ['parts hidden from screen readers', '<p aria-hidden="true">x</p>', 'p'],
    ['a Tab stop of its own', '<a href="https://a.cn" tabindex="1">x</a>', 'a'],
    ['leaving the Tab order', '<a href="https://a.cn" tabindex="-1">x</a>', 'a'],
    ['focus at load', '<a href="https://a.cn" autofocus>x</a>', 'a'],
    ['an access key', '<a href="https://a.cn" accesskey="s">x</a>', 'a'],
    ['inert content', '<div inert>x</div>', 'div'],
    ['hidden content', '<p hidden>x</p>', 'p'],
  ])('drops %s', (_name, html, tag) => {
    const el = dom(sanitizeHtml(html)).querySelector(tag)
    expect(el.textContent).toBe('x')
    expect(el.getAttributeNames().filter((name) => name !== 'href')).toEqual([])
  })

  it('makes code blocks focusable, so that the keyboard can scroll them, and names them', () => {
    const out = dom(
      renderMarkdown(
        '```js\nconst x = 1\n```\n\n<pre tabindex="-1" role="dialog" aria-label="x">raw</pre>\n\n' +
          '<pre><code class="language-a&quot; onclick">y</code></pre>',
      ),
    )
    expect(
      [...out.querySelectorAll('pre')].map((pre) => [
        pre.getAttribute('tabindex'),
        pre.getAttribute('role'),
        pre.getAttribute('aria-label'),
      ]),
    ).toEqual([
      ['0', 'group', '代码块 js'],
      ['0', 'group', '代码块'],
      ['0', 'group', '代码块'],
    ])
    expect(out.querySelector('pre code').className).toBe('language-js')
  })

  it('keeps ordinary rich text', () => {
    const out = dom(renderMarkdown('## 标题\n\n> 引用 **粗体** `code`\n\n- 一\n- 二'))
    expect(out.querySelectorAll('h2, blockquote, strong, code, ul > li')).toHaveLength(6)
  })

  it.each([
    ['https://a.cn', true],
    [' https://a.cn', true],
    ['mailto:a@b.cn', true],
    ['ftp://a.cn', false],
    ['', false],
    [undefined, false],
  ])('isAllowedLinkTarget(%s)', (href, allowed) => {
    expect(isAllowedLinkTarget(href)).toBe(allowed)
  })
})

describe('a body sanitised slice by slice', () => {
  // The engine loads a picture again when it moves into the page with its address: each would be
  // fetched twice.
  it('moves pictures into the page without their addresses, which go on there', () => {
    const adopt = Document.prototype.adoptNode
    const carried = []
    const spy = vi.spyOn(Document.prototype, 'adoptNode').mockImplementation(function (node) {
      carried.push(node.querySelectorAll?.('[src], [background]').length ?? 0)
      return adopt.call(this, node)
    })
    try {
      const box = document.createElement('div')
      insertSanitised(
        box,
        '<p><img alt="a" src="https://e.cn/a.png" title="t"></p><table background="https://e.cn/b.png"><tr><td>1</td></tr></table>',
        { budget: 1, nextFrame: (fn) => fn(), cancelFrame: () => {} },
      )
      expect(carried.length).toBeGreaterThan(0)
      expect(carried.every((n) => n === 0)).toBe(true)
      const img = box.querySelector('img')
      expect([...img.attributes].map((a) => a.name)).toEqual(['alt', 'src', 'title'])
      expect(img.getAttribute('src')).toBe(viaPictureRoute('https://e.cn/a.png'))
      expect(box.querySelector('table').getAttribute('background')).toBe(viaPictureRoute('https://e.cn/b.png'))
    } finally {
      spy.mockRestore()
    }
  })

  // Every slice as small as it can be: each element the slices may be split at is split.
  function sliced(html) {
    const box = document.createElement('div')
    const frames = []
    insertSanitised(box, html, { budget: 1, nextFrame: (fn) => frames.push(fn), cancelFrame: () => {} })
    while (frames.length > 0) frames.shift()()
    return box.innerHTML
  }

  const corpus = xssCorpus.filter((payload) => typeof payload.body === 'string').map((payload) => payload.body)
  it.each([
    ...corpus.map((body, i) => [`corpus body ${i}`, parseMarkdown(body)]),
    [
      'raw HTML in lists and tables',
      '<ul><li><form><p onclick=1>a</p></form><li><svg><p>b</svg></ul><table><tr><td><img src=x onerror=1>',
    ],
    ['a forbidden element around many blocks', `<form>${'<p>段</p>'.repeat(50)}</form>`],
    [
      'classes and attributes on split elements',
      '<ol start=3 class="update-overlay" role="dialog"><li id=x>a<li>b</ol>',
    ],
    [
      'text-level elements around many others',
      `<p><b title=1><a href="javascript:1" onclick=1>${'<i>x</i><span class=c>y</span>'.repeat(40)}</a></b></p>`,
    ],
    ['formatting opened again in each paragraph', '<p><b title=0>x</p><p><b title=1>y</p><p><i>z</p>'.repeat(20)],
    [
      'a long list',
      parseMarkdown(
        Array.from({ length: 200 }, (_, i) => `- 第${i}条 **要点** [链接](https://e.cn/${i})`).join('\n'),
      ),
    ],
  ])('%s ends up as the sanitiser makes the whole', (_name, html) => {
    expect(sliced(html)).toBe(sanitizeHtml(html))
  })

  it.each([
    ['in a paragraph', `<p>${'<b>x</b>'.repeat(3000)}</p>`],
    ['in one bold element', `<p><b>${'<i>x</i>'.repeat(3000)}</b></p>`],
    [
      'in paragraphs that each open them again',
      '<p><b title=0>x</p><p><b title=1>x</p><p><b title=2>x</p>'.repeat(100),
    ],
  ])('spreads many elements with little text over frames: %s', (_name, html) => {
    const box = document.createElement('div')
    const frames = []
    insertSanitised(box, html, { nextFrame: (fn) => frames.push(fn), cancelFrame: () => {} })
    const first = box.getElementsByTagName('*').length
    expect(first).toBeGreaterThan(0)
    expect(first).toBeLessThanOrEqual(SLICE_CHARS / ELEMENT_CHARS)
    while (frames.length > 0) frames.shift()()
    expect(box.innerHTML).toBe(sanitizeHtml(html))
  })
})

// The pages' own overlays, dialogs and buttons: a body that could use their classes would draw
// a copy of the program over the program.
const PROGRAM_CLASSES = [
  'update-overlay',
  'update-card',
  'account-overlay',
  'account-card',
  'poster-overlay',
  'poster-card',
  'reader-overlay',
  'reader-panel',
  'reader-confirm',
  'reader-confirm-card',
  'toast-stack',
  'login-page',
  'login-card',
  'wechat-modal',
  'primary-button',
  'footer-button',
]

describe('a body cannot look like the program', () => {
  it('draws the update dialog of a hostile body as plain content', () => {
    const body =
      '<div class="update-overlay"><section class="update-card"><h2>发现新版本 v0.13.0</h2>' +
      '<p>修复了若干问题</p><a class="primary-button compact" href="https://e.cn/get">立即更新</a></section></div>'
    const out = dom(renderMarkdown(body))
    expect(out.querySelectorAll('[class], [id]')).toHaveLength(0)
    // The content itself stays, as content.
    expect(out.querySelector('h2').textContent).toBe('发现新版本 v0.13.0')
    expect(out.querySelector('a').getAttribute('href')).toBe('https://e.cn/get')
  })

  it.each(PROGRAM_CLASSES)('drops class="%s"', (name) => {
    const out = dom(
      sanitizeHtml(`<div class="${name}"><p class="${name} x">a</p><code class="${name}">c</code></div>`),
    )
    expect(out.querySelectorAll('[class]')).toHaveLength(0)
  })

  it.each([
    ['on a block', '<div id="app">a</div>'],
    ['on a link', '<a id="reader-close" href="https://a.cn">a</a>'],
    ['a clobbering name', '<img id="location" src="x">'],
  ])('drops ids %s', (_name, html) => {
    expect(dom(sanitizeHtml(html)).querySelectorAll('[id]')).toHaveLength(0)
  })

  it.each([
    ['a fenced block keeps its language', '```js\nlet a = 1\n```', 'language-js'],
    ['only the language of a mixed list', '<code class="language-c update-overlay">x</code>', 'language-c'],
    ['no language on anything but code', '<pre class="language-js">x</pre>', null],
    ['no program class dressed as a language', '<code class="language-js primary-button">x</code>', 'language-js'],
    ['nothing left is no class at all', '<code class="update-card">x</code>', null],
  ])('%s', (_name, body, kept) => {
    const out = dom(renderMarkdown(body))
    const classes = [...out.querySelectorAll('[class]')].map((el) => `${el.localName}.${el.className}`)
    expect(classes).toEqual(kept === null ? [] : [`code.${kept}`])
  })
})

describe('media in a body', () => {
  it.each([
    [
      'autoplaying audio',
      '<audio autoplay src="https://a.cn/a.mp3"></audio>',
      'audio',
      { autoplay: null, preload: 'none' },
    ],
    [
      'autoplaying, looping video',
      '<video autoplay loop muted src="https://a.cn/v.mp4"></video>',
      'video',
      { autoplay: null },
    ],
    [
      'a poster frame',
      '<video poster="https://t.cn/p.png" src="https://a.cn/v.mp4"></video>',
      'video',
      { poster: null },
    ],
    ['an eager preload', '<audio preload="auto" src="https://a.cn/a.mp3"></audio>', 'audio', { preload: 'none' }],
    [
      'a video source from the web',
      '<video><source src="https://a.cn/v.webm"></video>',
      'source',
      { src: 'https://a.cn/v.webm' },
    ],
    [
      'a track from the web',
      '<video><track src="http://a.cn/t.vtt"></video>',
      'track',
      { src: 'http://a.cn/t.vtt' },
    ],
    ['a track from a file', '<video><track src="file:///etc/passwd"></video>', 'track', { src: null }],
    ['audio from data', '<audio src="data:audio/wav;base64,UklGRg=="></audio>', 'audio', { src: null }],
    ['a source on a relative path', '<audio><source src="/media/a.mp3"></audio>', 'source', { src: null }],
    ['video from the app', '<video src="app://localhost/x.mp4"></video>', 'video', { src: null }],
    ['a scheme hidden by a tab', '<audio src="jav\tascript:1"></audio>', 'audio', { src: null }],
  ])('%s', (_name, html, tag, expected) => {
    const el = dom(sanitizeHtml(html)).querySelector(tag)
    expect(el).not.toBeNull()
    for (const [name, value] of Object.entries(expected)) expect(el.getAttribute(name)).toBe(value)
  })

  it('keeps pictures where they were: only media elements are held to web addresses', () => {
    expect(dom(sanitizeHtml('<img src="/media/c.png">')).querySelector('img').getAttribute('src')).toBe(
      '/media/c.png',
    )
  })
})

// A worker stand-in: answers when told to, or never.
function fakeWorkers() {
  const made = []
  const create = () => {
    const worker = {
      posted: [],
      terminated: false,
      postMessage(message) {
        this.posted.push(message)
      },
      terminate() {
        this.terminated = true
      },
      // A text answers as the parser's HTML.
      answer(result, index = this.posted.length - 1) {
        const answer = typeof result === 'string' ? { markup: result } : result
        this.onmessage({ data: { id: this.posted[index].id, result: answer } })
      },
    }
    made.push(worker)
    return worker
  }
  return { made, create }
}

// What a renderer's result shows: its HTML as it ends up in the page, or its plain text.
function shown(result) {
  if (result?.markup === undefined) return result
  const box = document.createElement('div')
  insertSanitised(box, result.markup, { budget: Infinity })
  return { html: box.innerHTML }
}

describe('rendering off the page', () => {
  it("shows the worker's HTML sanitised", async () => {
    const { made, create } = fakeWorkers()
    const renderer = createMarkdownRenderer({ createWorker: create })
    const result = renderer.render('**a**')
    expect(made[0].posted[0].body).toBe('**a**')
    made[0].answer('<p class="update-overlay"><strong>a</strong><img src=x onerror=1></p>')
    expect(shown(await result)).toEqual({ html: '<p><strong>a</strong><img src="x"></p>' })
  })

  it('ends a parse past the time limit, shows the body as text and parses the next in a fresh worker', async () => {
    vi.useFakeTimers()
    try {
      const { made, create } = fakeWorkers()
      const renderer = createMarkdownRenderer({ createWorker: create, timeLimitMs: 1000 })
      const slow = renderer.render('## 要闻\n\n> **甲** _乙_ snake_case')
      vi.advanceTimersByTime(999)
      expect(made[0].terminated).toBe(false)
      vi.advanceTimersByTime(1)
      expect(made[0].terminated).toBe(true)
      // Its text is read in a fresh worker, which then takes the next body.
      expect(made[1].posted).toEqual([
        { id: made[0].posted[0].id, body: '## 要闻\n\n> **甲** _乙_ snake_case', text: true },
      ])
      made[1].answer(plainResult(made[1].posted[0].body))
      expect(await slow).toEqual({ plain: '要闻\n\n甲 乙 snake_case' })
      const after = renderer.render('*b*')
      expect(made).toHaveLength(2)
      made[1].answer('<p><em>b</em></p>')
      expect(shown(await after)).toEqual({ html: '<p><em>b</em></p>' })
      // An answer in time leaves the worker running.
      vi.advanceTimersByTime(5000)
      expect(made[1].terminated).toBe(false)
    } finally {
      vi.useRealTimers()
    }
  })

  it('reads the text on the page when reading it in a worker runs past the time limit too', async () => {
    vi.useFakeTimers()
    try {
      const { made, create } = fakeWorkers()
      const renderer = createMarkdownRenderer({ createWorker: create, timeLimitMs: 1000 })
      const slow = renderer.render('**甲** 乙')
      vi.advanceTimersByTime(1000)
      expect(made).toHaveLength(2)
      vi.advanceTimersByTime(1000)
      expect(made[1].terminated).toBe(true)
      expect(await slow).toEqual({ plain: '甲 乙' })
    } finally {
      vi.useRealTimers()
    }
  })

  it('lets the newer body win: the parse under way is cut and the new one starts at once', async () => {
    vi.useFakeTimers()
    try {
      const { made, create } = fakeWorkers()
      const renderer = createMarkdownRenderer({ createWorker: create, timeLimitMs: 1000 })
      const long = renderer.render('- a\n'.repeat(20000))
      vi.advanceTimersByTime(30)
      const short = renderer.render('*短*')
      expect(made[0].terminated).toBe(true)
      expect(await long).toBe(null)
      expect(made[1].posted.map((m) => m.body)).toEqual(['*短*'])
      made[1].answer('<p><em>短</em></p>')
      expect(shown(await short)).toEqual({ html: '<p><em>短</em></p>' })
      // The cut parse's answer, should it still come, changes nothing; no time limit is left.
      made[0].answer('<p>late</p>', 0)
      expect(vi.getTimerCount()).toBe(0)
    } finally {
      vi.useRealTimers()
    }
  })

  it("shows a long body's opening lines first, then the whole body", async () => {
    const { made, create } = fakeWorkers()
    const renderer = createMarkdownRenderer({ createWorker: create })
    const body = Array.from({ length: 300 }, (_, i) => `- 第${i}条 ${'文'.repeat(20)}`).join('\n')
    const firsts = []
    const result = renderer.render(body, (first) => firsts.push(shown(first)))
    const [first, whole] = made[0].posted
    expect(body.startsWith(first.body)).toBe(true)
    expect(first.body.length).toBeGreaterThanOrEqual(FIRST_PART_CHARS)
    expect(body[first.body.length]).toBe('\n')
    expect(whole.body).toBe(body)
    made[0].answer('<ul><li>一</li></ul>', 0)
    expect(firsts).toEqual([{ html: '<ul><li>一</li></ul>' }])
    made[0].answer('<ul><li>一</li><li>二</li></ul>', 1)
    expect(shown(await result)).toEqual({ html: '<ul><li>一</li><li>二</li></ul>' })
  })

  it.each([
    ['a short body', '*短*', (w) => expect(w.posted).toHaveLength(1)],
    ['opening lines past a bound', `${'长文\n'.repeat(2000)}`, (w) => w.answer({ plain: '长文' }, 0)],
    [
      'opening lines of a body a newer one replaced',
      `${'长文\n'.repeat(2000)}`,
      (w, renderer) => {
        renderer.render('新')
        w.answer('<p>长文</p>', 0)
      },
    ],
  ])('shows no opening lines for %s', (_name, body, act) => {
    const { made, create } = fakeWorkers()
    const renderer = createMarkdownRenderer({ createWorker: create })
    const onFirst = vi.fn()
    renderer.render(body, onFirst)
    act(made[0], renderer)
    expect(onFirst).not.toHaveBeenCalled()
  })

  it.each([
    ['the worker fails to load', (w) => w.onerror({ preventDefault() {}, message: 'blocked' })],
    ['the worker answers nothing', (w) => w.answer(null)],
    ['the HTML is too large to sanitise quickly', (w) => w.answer(`<p>${'x'.repeat(MAX_SANITISED_HTML)}</p>`)],
    ['the worker answers with text', (w) => w.answer({ plain: '标题 **正文**' })],
  ])('shows text when %s', async (_name, act) => {
    const { made, create } = fakeWorkers()
    const renderer = createMarkdownRenderer({ createWorker: create })
    const result = renderer.render('# 标题 **正文**')
    act(made[0])
    const { plain } = await result
    expect(plain).toMatch(/^标题 (\*\*)?正文/)
  })

  it('shows plain text where no worker can be made', async () => {
    const renderer = createMarkdownRenderer({
      createWorker: () => {
        throw new Error('no')
      },
    })
    expect(await renderer.render('*a*')).toEqual({ plain: 'a' })
    expect(await renderer.render('*b*')).toEqual({ plain: 'b' })
  })

  it('shows all the text of a body too long to parse, read in the worker', async () => {
    const { made, create } = fakeWorkers()
    const renderer = createMarkdownRenderer({ createWorker: create })
    const body = `${'- **甲**\n'.repeat(MAX_PARSED_BODY)}- 尾`
    const result = renderer.render(body, () => {})
    expect(made[0].posted.map((m) => m.body)).toEqual([body])
    made[0].answer(renderBody(made[0].posted[0].body))
    const { plain } = await result
    expect(plain).toMatch(/^甲\n甲\n/)
    expect(plain.endsWith('甲\n尾')).toBe(true)
    expect(plain.length).toBe(2 * MAX_PARSED_BODY + 1)
  })

  it("gives the same HTML as the page's own parse", async () => {
    const body =
      '## 要点\n\n- 一\n- 二\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```js\nx\n```\n\n![图](https://s.cn/a.png) [链接](https://a.cn)'
    const { made, create } = fakeWorkers()
    const renderer = createMarkdownRenderer({ createWorker: create })
    const result = renderer.render(body)
    made[0].answer(renderBody(made[0].posted[0].body))
    expect(shown(await result)).toEqual({ html: renderMarkdown(body) })
    expect(renderMarkdown(body)).toBe(sanitizeHtml(parseMarkdown(body)))
  })
})

// Bodies within the size caps that would hold the page, and long ordinary ones, with what the
// page shows of each: Markdown, Markdown without its format characters past their bounds, or the
// body's text past the other bounds.
const RLO = '\u202e'
const PDF = '\u202c'
const ZWSP = '\u200b'
const longList = Array.from(
  { length: 1500 },
  (_, i) => `- 第${i}条：央行开展逆回购操作 **要点** [链接](https://e.cn/${i})`,
).join('\n')
describe.each([
  ['25,000 nested divs', '<div>'.repeat(25000), { plain: '' }],
  ['nested divs closed again', `${'<div>'.repeat(400)}x${'</div>'.repeat(400)}`, { plain: 'x' }],
  ['400 nested tables', `${'<table><tr><td>'.repeat(400)}x`, { plain: 'x' }],
  [
    'a list nested 200 levels',
    Array.from({ length: 200 }, (_, i) => `${'  '.repeat(i)}- a${i}`).join('\n'),
    { plain: Array.from({ length: 200 }, (_, i) => `a${i}`).join('\n') },
  ],
  [
    'formatting opened again in each of many paragraphs',
    Array.from({ length: 500 }, (_, i) => `<p><b title=${i}>x</p>`).join(''),
    { plain: Array(500).fill('x').join('\n\n') },
  ],
  ['a run of 50,000 overrides', `a${RLO.repeat(50000)}b`, { markup: '<p>ab</p>\n' }],
  [
    'overrides and their ends between letters',
    `${'a' + RLO + 'b' + PDF}`.repeat(2000),
    { markup: `<p>${'ab'.repeat(2000)}</p>\n` },
  ],
  [
    'the same as character references',
    '<p>' + `a&#x202E;b&#8236;`.repeat(2000) + '</p>',
    { markup: parseMarkdown(`<p>${'ab'.repeat(2000)}</p>`) },
  ],
  ['a run of zero-width spaces', `**甲**${ZWSP.repeat(40)}乙`, { markup: '<p><strong>甲</strong>乙</p>\n' }],
  ['a long ordinary list', longList, 'html'],
  ['a nested quote of a reply', '> > > > 引用\n\n回复', 'html'],
  ['a few direction marks in a line', `引用 ${RLO}עברית${PDF} 结束`, 'html'],
  [
    'a flag of a region (seven format characters in a row)',
    '🏴\u{e0067}\u{e0062}\u{e0073}\u{e0063}\u{e0074}\u{e007f}',
    'html',
  ],
])('a body of %s', (_name, body, expected) => {
  const check = (result) => {
    if (expected === 'html') expect(result.markup).toBeDefined()
    else expect(result).toEqual(expected)
  }

  it('is shown the same on the page', () => {
    check(renderNow(body))
  })

  it('is shown the same through the worker', async () => {
    const { made, create } = fakeWorkers()
    const renderer = createMarkdownRenderer({ createWorker: create })
    const result = renderer.render(body)
    made[0].answer(renderBody(made[0].posted[0].body))
    check(await result)
  })
})

describe('link clicks', () => {
  function click(target) {
    const event = new MouseEvent('click', { bubbles: true, cancelable: true })
    Object.defineProperty(event, 'target', { value: target })
    return event
  }

  it('hand the href, as written, to the opener and never navigate', async () => {
    const box = dom('<a href="https://a.cn/x?y=1"><strong>粗</strong></a><a>no href</a><p>text</p>')
    const open = vi.fn()
    const onStrong = click(box.querySelector('strong'))
    expect(interceptLinkClick(onStrong, open)).toBe(true)
    expect(onStrong.defaultPrevented).toBe(true)
    await Promise.resolve()
    expect(open).toHaveBeenCalledWith('https://a.cn/x?y=1')

    // A link without href, an element outside links, and a bare text node outside links.
    for (const target of [
      box.querySelectorAll('a')[1],
      box.querySelector('p'),
      box.querySelector('p').firstChild,
    ]) {
      const event = click(target)
      expect(interceptLinkClick(event, open)).toBe(false)
      expect(event.defaultPrevented).toBe(false)
    }
    expect(open).toHaveBeenCalledTimes(1)
  })

  it('go to the nearest link with an href, also around a link without one', async () => {
    // What the page's parser builds of '<a href="https://a.cn/"><table><a href="javascript:1">x'
    // once the inner href is dropped.
    const box = document.createElement('div')
    insertSanitised(
      box,
      '<a href="https://a.cn/"><table><tr><td><a href="javascript:1">x</a></td></tr></table></a>',
    )
    const inner = [...box.querySelectorAll('a')].find((a) => !a.hasAttribute('href'))
    expect(inner.parentElement.closest('a').getAttribute('href')).toBe('https://a.cn/')
    const open = vi.fn()
    const event = click(inner)
    expect(interceptLinkClick(event, open)).toBe(true)
    expect(event.defaultPrevented).toBe(true)
    await Promise.resolve()
    expect(open).toHaveBeenCalledWith('https://a.cn/')
  })

  it('ignore a failing opener', async () => {
    const box = dom('<a href="https://a.cn">a</a>')
    const event = click(box.querySelector('a'))
    interceptLinkClick(event, () => Promise.reject(new Error('no browser')))
    await flush()
    expect(event.defaultPrevented).toBe(true)
  })
})

describe('MarkdownBody', () => {
  it('renders the body into an article and follows changes', async () => {
    const body = ref('**甲**')
    const view = mount({ setup: () => () => h(MarkdownBody, { body: body.value }) })
    const article = view.el.querySelector('article.markdown-body')
    expect(article.innerHTML).toContain('<strong>甲</strong>')
    body.value = '<img src=x onerror="window.__hit=1">乙'
    await nextTick()
    expect(article.innerHTML).toBe('<p><img src="x">乙</p>\n')
    view.unmount()
  })

  it.each([
    [
      'too many elements, as its text',
      Array.from({ length: 300 }, (_, i) => `<p><b title=${i}>要闻</p>`).join(''),
      true,
      Array(300).fill('要闻').join('\n\n'),
    ],
    [
      'too many direction controls, as Markdown without them',
      `**粗体**${'\u2067a\u2069'.repeat(400)}`,
      false,
      '粗体' + 'a'.repeat(400),
    ],
  ])('shows a body with %s', (_name, body, plain, text) => {
    const view = mount(MarkdownBody, { body })
    const article = view.el.querySelector('article')
    expect(article.classList.contains('markdown-plain')).toBe(plain)
    expect(article.textContent.trim()).toBe(text)
    view.unmount()
  })

  it('puts a long body in over frames, and a body that replaces it drops what was left', async () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] })
    try {
      const body = ref(Array.from({ length: 800 }, (_, i) => `- 第${i}条：${'文'.repeat(20)}`).join('\n'))
      const view = mount({ setup: () => () => h(MarkdownBody, { body: body.value }) })
      const article = view.el.querySelector('article')
      const items = () => article.querySelectorAll('li').length
      const first = items()
      expect(first).toBeGreaterThan(0)
      expect(first).toBeLessThan(800)
      vi.advanceTimersToNextFrame()
      expect(items()).toBeGreaterThan(first)
      body.value = '短文'
      await nextTick()
      for (let i = 0; i < 20; i += 1) vi.advanceTimersToNextFrame()
      expect(article.innerHTML).toBe('<p>短文</p>\n')
      view.unmount()
    } finally {
      vi.useRealTimers()
    }
  })

  it('opens a clicked link through the shell and keeps the page where it is', async () => {
    const view = mount(MarkdownBody, { body: '[原文](https://example.com/a)' })
    const link = view.el.querySelector('a')
    const event = new MouseEvent('click', { bubbles: true, cancelable: true })
    link.dispatchEvent(event)
    await flush()
    expect(event.defaultPrevented).toBe(true)
    expect(fakeBridge.callsOf('plugin:opener|open_url')).toEqual([
      { cmd: 'plugin:opener|open_url', args: { url: 'https://example.com/a' } },
    ])
    view.unmount()
  })
})
