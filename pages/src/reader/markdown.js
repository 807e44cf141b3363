// Message bodies are Markdown from the service (or from the local cache, which holds whatever the
// service once sent). They are turned into HTML by marked and then cleaned by DOMPurify before
// they reach the DOM, so no body can run script, load a frame, submit a form or send the main
// window somewhere else.

import { routeBodyPictures } from '../picture_url.js'
import {
  MAX_PARSED_BODY,
  MAX_SANITISED_HTML,
  PARSE_TIME_LIMIT_MS,
  plainResult,
  renderBody,
} from './body_render.js'
import { insertInSlices } from './slices.js'
import createDOMPurify from 'dompurify'

// Elements that are never rendered, even where the HTML profile would keep them: styles could
// dress content up as the application's own controls, forms and fields could collect input,
// image maps and embedded documents could load or navigate.
export const FORBIDDEN_TAGS = Object.freeze([
  'style',
  'form',
  'input',
  'button',
  'textarea',
  'select',
  'area',
  'map',
  'iframe',
  'object',
  'embed',
  // Scrolls for as long as it is shown; its text stays.
  'marquee',
])

// Inline style is refused for the same reason as the style element: a fixed-position block could
// cover the reader and pose as its buttons. Classes and ids are refused for the same end: the
// pages' own stylesheet would dress a body's <div class="update-overlay"> as the update dialog.
// Media never starts by itself and fetches nothing before a click: no autoplay, no poster frame.
// A body speaks to the keyboard and to screen readers as the content it is, never as the
// program: no role (a "dialog" or an "alert"), no aria-* attribute (dropped by the option below),
// no Tab stop, focus or access key of its own, and nothing hidden from view or made inert. (The
// reader itself makes a code block a named Tab stop, below.)
export const FORBIDDEN_ATTRIBUTES = Object.freeze([
  'style',
  'class',
  'id',
  'autoplay',
  'poster',
  'role',
  'tabindex',
  'inert',
  'hidden',
  'accesskey',
  'autofocus',
])

// The one class a body keeps: the language marked gives a fenced code block. No stylesheet of
// the pages selects on it, so it can only ever name a language.
const CODE_LANGUAGE = /^language-[A-Za-z0-9_+#.-]{1,40}$/

// The name of a code block: its language as its code element is marked (read before that element
// is cleaned, so checked here against the same pattern).
function codeBlockName(pre) {
  const code = pre.firstElementChild?.localName === 'code' ? pre.firstElementChild : null
  const marked = code?.getAttribute('class') ?? ''
  return CODE_LANGUAGE.test(marked) ? `代码块 ${marked.slice('language-'.length)}` : '代码块'
}

// Elements whose src loads media as soon as the body is drawn; only web addresses may stay.
const MEDIA_ELEMENTS = new Set(['audio', 'video', 'source', 'track'])
const WEB_ADDRESS = /^https?:/i

// The only link targets a message may carry; the shell's link opener accepts the same four.
const ALLOWED_LINK = /^(?:https?:|mailto:|tel:)/i

// Browsers ignore ASCII white space and control characters inside a scheme ("jav\tascript:"),
// so the check looks at the text the way the browser will read it.
// eslint-disable-next-line no-control-regex -- the control characters are what it looks for
const URL_NOISE = /[\u0000-\u0020\u007f-\u00a0\u1680\u180e\u2000-\u2029\u205f\u3000]/g

/** Whether an href may stay on a link: http(s), mailto and tel only. */
export function isAllowedLinkTarget(href) {
  if (typeof href !== 'string') return false
  return ALLOWED_LINK.test(href.replace(URL_NOISE, ''))
}

let purifier = null

// One DOMPurify instance of our own, so that the link hook does not leak into any other user of
// the library on the page.
function sanitizer() {
  purifier ??= withBodyHooks(createDOMPurify(window))
  return purifier
}

function withBodyHooks(purifier) {
  purifier.addHook('uponSanitizeAttribute', (node, data) => {
    // Kept before the forbidden list drops every class: the language of a code block only.
    if (data.attrName === 'class' && node.localName === 'code') {
      const languages = data.attrValue.split(/\s+/).filter((c) => CODE_LANGUAGE.test(c))
      if (languages.length > 0) {
        // A kept attribute keeps the value it has on the node, so the filtered one is set there.
        node.setAttribute('class', languages.join(' '))
        data.forceKeepAttr = true
      }
    }
  })
  purifier.addHook('afterSanitizeAttributes', (node) => {
    if (
      MEDIA_ELEMENTS.has(node.localName) &&
      node.hasAttribute('src') &&
      !WEB_ADDRESS.test(node.getAttribute('src').replace(URL_NOISE, ''))
    ) {
      node.removeAttribute('src')
    }
    // Nothing of a body's media is fetched before the reader clicks play.
    if (node.localName === 'audio' || node.localName === 'video') node.setAttribute('preload', 'none')
    if (node.hasAttribute && node.hasAttribute('href') && !isAllowedLinkTarget(node.getAttribute('href'))) {
      node.removeAttribute('href')
    }
    // A link never picks its own browsing context.
    if (node.hasAttribute && node.hasAttribute('target')) node.removeAttribute('target')
    // A code block scrolls sideways: it takes focus, so the keyboard can scroll it too, and a Tab
    // stop has a name: a group called 代码块 with the language it is marked with, if any.
    if (node.localName === 'pre') {
      node.setAttribute('tabindex', '0')
      node.setAttribute('role', 'group')
      node.setAttribute('aria-label', codeBlockName(node))
    }
    routeBodyPictures(node)
  })
  return purifier
}

function sanitiseOptions(more = {}) {
  return {
    USE_PROFILES: { html: true },
    FORBID_TAGS: [...FORBIDDEN_TAGS],
    FORBID_ATTR: [...FORBIDDEN_ATTRIBUTES],
    ALLOW_ARIA_ATTR: false,
    ...more,
  }
}

/** Sanitises HTML for a message body: HTML elements only (no SVG or MathML), see above. */
export function sanitizeHtml(html) {
  const purify = sanitizer()
  // Where DOMPurify cannot work it hands the input back unchanged: show nothing instead.
  if (!purify.isSupported) return ''
  return purify.sanitize(String(html ?? ''), sanitiseOptions())
}

// Elements a long body may be split across slices at: they hold other content and always stay.
// Text-level ones too, so that one element holding thousands of others is spread over frames.
const HTML_NAMESPACE = 'http://www.w3.org/1999/xhtml'
const SPLITTABLE = new Set([
  'a',
  'article',
  'b',
  'blockquote',
  'cite',
  'code',
  'dd',
  'del',
  'div',
  'dl',
  'dt',
  'em',
  'i',
  'ins',
  'li',
  'mark',
  'ol',
  'p',
  'q',
  's',
  'section',
  'small',
  'span',
  'strong',
  'sub',
  'sup',
  'table',
  'tbody',
  'td',
  'tfoot',
  'th',
  'thead',
  'tr',
  'u',
  'ul',
])

let nodePurifier = null

// A second instance, with the same hooks, for sanitising nodes in place. Its options are set
// once: given with each call, they would be read again for every node of a long body.
function nodeSanitizer() {
  if (!nodePurifier) {
    nodePurifier = withBodyHooks(createDOMPurify(window))
    nodePurifier.setConfig(sanitiseOptions({ IN_PLACE: true }))
  }
  return nodePurifier
}

// Nodes of a document that draws nothing (a fragment of them), sanitised as sanitizeHtml would
// in the whole: a fragment of what stays of them.
function sanitiseNodes(purify, nodes) {
  const box = nodes.ownerDocument.createElement('div')
  box.append(nodes)
  purify.sanitize(box)
  const kept = nodes.ownerDocument.createDocumentFragment()
  kept.append(...box.childNodes)
  return kept
}

// A picture whose address it got in the document that draws nothing is asked for twice once it
// moves into the page (the engine starts its load again there): the nodes move without their
// pictures' addresses, which go back on, in their place among the attributes, in the page.
function intoPage(fragment, page) {
  const held = []
  for (const element of fragment.querySelectorAll('img[src], [background]')) {
    held.push([element, [...element.attributes].map((a) => [a.name, a.value])])
    for (const [name] of held.at(-1)[1]) element.removeAttribute(name)
  }
  const moved = page.adoptNode(fragment)
  for (const [element, attributes] of held) {
    for (const [name, value] of attributes) element.setAttribute(name, value)
  }
  return moved
}

/**
 * Puts the parser's HTML into `target` sanitised, a slice at a time (slices.js): the HTML is read
 * into a document that draws nothing and each slice is sanitised on its way in, so no frame
 * sanitises or lays out the whole of a long body; what ends up in `target` is what sanitizeHtml
 * gives. `options` go to insertInSlices. Returns a function that stops what is left.
 */
export function insertSanitised(target, html, options = {}) {
  const purify = nodeSanitizer()
  if (!purify.isSupported) return () => {}
  const source = new DOMParser().parseFromString(String(html ?? ''), 'text/html').body
  return insertInSlices(target, source, {
    ...options,
    prepare: (nodes) => intoPage(sanitiseNodes(purify, nodes), target.ownerDocument),
    splittable: (node) => node.namespaceURI === HTML_NAMESPACE && SPLITTABLE.has(node.localName),
  })
}

export { MAX_PARSED_BODY, MAX_SANITISED_HTML, PARSE_TIME_LIMIT_MS, plainResult }

// The worker's answer as what the page shows; the page's own text of the body where the answer
// holds neither.
function accepted(body, result) {
  if (typeof result?.markup === 'string' && result.markup.length <= MAX_SANITISED_HTML) {
    return { markup: result.markup }
  }
  if (typeof result?.plain === 'string') return { plain: result.plain }
  return plainResult(body)
}

/**
 * A message body as sanitised HTML text, parsed on the page's own thread, with the bounds of
 * renderNow: empty where the body would be shown as text.
 */
export function renderMarkdown(body) {
  const { markup } = renderNow(body)
  return markup === undefined ? '' : sanitizeHtml(markup)
}

/**
 * A body as the page shows it, parsed on the page's own thread, for pages without workers (the
 * test DOMs; a real page renders with a renderer from createMarkdownRenderer): `{ markup }`, the
 * parser's HTML within the bounds, which insertSanitised sanitises as it puts it in the page; or
 * `{ plain }` text where the body is past a bound (body_render.js).
 */
export function renderNow(body) {
  try {
    return renderBody(body)
  } catch {
    // Shown as text read without the parser.
    return plainResult(body)
  }
}

function startParserWorker() {
  return new Worker(new URL('./markdown.worker.js', import.meta.url), { type: 'module' })
}

// A long body's parse takes time that grows with its length. Its opening lines are parsed first
// on their own and shown while the rest is parsed: what the reader sees first does not wait for
// the whole body. (They may read a little differently until the whole replaces them: a list is
// spaced by all its items, a link may be defined further down.)
export const FIRST_PART_CHARS = 2000

// The body's lines up to about FIRST_PART_CHARS characters; null for a body not much longer.
function firstPart(text) {
  if (text.length <= 2 * FIRST_PART_CHARS) return null
  const end = text.indexOf('\n', FIRST_PART_CHARS)
  return end < 0 || end > 2 * FIRST_PART_CHARS ? null : text.slice(0, end)
}

/**
 * Renders bodies in a worker, the newest first: `render(body, onFirst)` resolves to what
 * renderNow gives, with the body shown as `{ plain }` text also when the parse runs past the time
 * limit (the worker is ended and a fresh one reads the body's text, then takes the next body) or
 * the worker fails. For a long body `onFirst` gets its opening lines rendered first, when they
 * render as Markdown. A newer `render` wins: the older one resolves to null at once and a parse
 * still under way for it is cut (the worker is ended), so a body never waits behind another one's
 * parse.
 */
export function createMarkdownRenderer({
  createWorker = startParserWorker,
  timeLimitMs = PARSE_TIME_LIMIT_MS,
} = {}) {
  let worker = null
  let current = null
  let nextId = 1

  function settle(job, result) {
    clearTimeout(job.timer)
    if (current === job) current = null
    job.resolve(result)
  }

  function stopWorker() {
    const stopped = worker
    worker = null
    try {
      stopped?.terminate()
    } catch {
      // Already gone.
    }
  }

  function fail() {
    stopWorker()
    if (current) settle(current, plainResult(current.body))
  }

  // A parse past the time limit: the body's text is read in a fresh worker, off the page's
  // thread, within the same limit; past it too, by the page.
  function parseTooLong() {
    const job = current
    if (!job || job.textOnly) return fail()
    stopWorker()
    startWorker()
    if (!worker) return fail()
    job.textOnly = true
    job.firstId = null
    job.timer = setTimeout(parseTooLong, timeLimitMs)
    worker.postMessage({ id: job.id, body: job.body, text: true })
  }

  function startWorker() {
    try {
      worker = createWorker()
    } catch (error) {
      console.warn('markdown worker unavailable', error)
      worker = null
    }
    if (!worker) return
    worker.onmessage = (event) => {
      const job = current
      if (!job) return
      if (event.data?.id === job.id) settle(job, accepted(job.body, event.data.result))
      if (event.data?.id === job.firstId) {
        const first = accepted(job.first, event.data.result)
        if (first.markup !== undefined) job.onFirst(first)
      }
    }
    worker.onerror = (event) => {
      event?.preventDefault?.()
      console.warn('markdown worker failed', event?.message ?? '')
      fail()
    }
  }

  return {
    render(body, onFirst = null) {
      const text = typeof body === 'string' ? body : ''
      if (current) {
        stopWorker()
        settle(current, null)
      }
      return new Promise((resolve) => {
        // A body too long to parse shows none of it as Markdown.
        const first = onFirst && text.length <= MAX_PARSED_BODY ? firstPart(text) : null
        const job = {
          id: nextId++,
          body: text,
          resolve,
          timer: null,
          first,
          firstId: null,
          onFirst,
          textOnly: false,
        }
        current = job
        if (!worker) startWorker()
        if (!worker) return settle(job, plainResult(text))
        job.timer = setTimeout(parseTooLong, timeLimitMs)
        if (first !== null) {
          job.firstId = nextId++
          worker.postMessage({ id: job.firstId, body: first })
        }
        // Past MAX_PARSED_BODY the worker reads the whole body's text, without the parser.
        worker.postMessage({ id: job.id, body: text })
      })
    },
  }
}

let shared

/** The page's renderer; null where the page has no workers. */
export function markdownRenderer() {
  if (shared === undefined) shared = typeof Worker === 'function' ? createMarkdownRenderer() : null
  return shared
}

/**
 * The click handler of a rendered body: a click on (or inside) a link with an href is kept from
 * navigating and the href, exactly as written, goes to `open` (the shell's link opener). The
 * nearest link with an href counts, as it does for the browser: a body's HTML can nest a link
 * without one inside a link with one ("<a href><table><a>" builds that).
 */
export function interceptLinkClick(event, open) {
  const target = event.target
  const start = target && target.nodeType === 1 ? target : target?.parentElement
  const link = start?.closest?.('a[href]')
  if (!link) return false
  event.preventDefault()
  Promise.resolve()
    .then(() => open(link.getAttribute('href')))
    .catch(() => {
      // The click's default is already prevented; a link the opener refuses stays unopened.
    })
  return true
}
