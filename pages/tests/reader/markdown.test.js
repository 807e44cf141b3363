// @vitest-environment jsdom
// DOMPurify needs a faithful DOM to work on; the default test DOM walks trees differently.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { h, nextTick, ref } from 'vue'
import { fakeBridge } from '../fake_bridge.js'
import {
  interceptLinkClick,
  isAllowedLinkTarget,
  renderMarkdown,
  sanitizeHtml,
} from '../../src/reader/markdown.js'
import MarkdownBody from '../../src/reader/MarkdownBody.vue'
import { flush, mount } from '../mount.js'

vi.mock('../../src/bridge.js', () => import('../fake_bridge.js'))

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
    ['form and fields', '<form action="https://e.cn"><input name="p"><button>go</button><textarea></textarea><select><option>1</option></select></form>', 'form, input, button, textarea, select'],
    ['image map', '<img usemap="#m"><map name="m"><area href="https://e.cn" shape="rect"></map>', 'map, area'],
    ['frames and plug-ins', '<iframe src="https://e.cn"></iframe><object data="x"></object><embed src="x">', 'iframe, object, embed'],
    ['srcdoc', '<iframe srcdoc="<script>1</script>"></iframe>', 'iframe, [srcdoc]'],
    ['meta refresh', '<meta http-equiv="refresh" content="0;url=https://e.cn">', 'meta'],
    ['base', '<base href="https://e.cn/">', 'base'],
    ['link element', '<link rel="stylesheet" href="https://e.cn/a.css">', 'link'],
    ['frameset', '<frameset><frame src="https://e.cn"></frameset>', 'frameset, frame'],
    ['template', '<template><script>1</script></template>', 'template, script'],
    ['formaction', '<button formaction="javascript:1">x</button>', 'button, [formaction]'],
    ['mutation: noscript', '<noscript><p title="</noscript><img src=x onerror=1>">', '[onerror]'],
    ['mutation: svg in p', '<svg></p><style><a id="</style><img src=1 onerror=1>">', '[onerror], svg'],
    ['mutation: math/mglyph', '<math><mtext><table><mglyph><style><img src=x onerror=1>', '[onerror], math, mglyph'],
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

  it('keeps pictures from the service, from data and from relative paths', () => {
    const out = dom(renderMarkdown('![a](https://s.cn/a.png) ![b](data:image/png;base64,iVBORw0KGgo=) ![c](/media/c.png)'))
    expect([...out.querySelectorAll('img')].map((i) => i.getAttribute('src'))).toEqual([
      'https://s.cn/a.png',
      'data:image/png;base64,iVBORw0KGgo=',
      '/media/c.png',
    ])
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
    for (const target of [box.querySelectorAll('a')[1], box.querySelector('p'), box.querySelector('p').firstChild]) {
      const event = click(target)
      expect(interceptLinkClick(event, open)).toBe(false)
      expect(event.defaultPrevented).toBe(false)
    }
    expect(open).toHaveBeenCalledTimes(1)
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
