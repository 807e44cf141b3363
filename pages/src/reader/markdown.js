// Message bodies are Markdown from the service (or from the local cache, which holds whatever the
// service once sent). They are turned into HTML by marked and then cleaned by DOMPurify before
// they reach the DOM, so no body can run script, load a frame, submit a form or send the main
// window somewhere else.

import { marked } from 'marked'
import createDOMPurify from 'dompurify'

// Elements that are never rendered, even where the HTML profile would keep them: styles could
// dress content up as the application's own controls, forms and fields could collect input,
// image maps and embedded documents could load or navigate.
export const FORBIDDEN_TAGS = Object.freeze([
  'style', 'form', 'input', 'button', 'textarea', 'select', 'area', 'map', 'iframe', 'object',
  'embed',
])

// Inline style is refused for the same reason as the style element: a fixed-position block could
// cover the reader and pose as its buttons.
export const FORBIDDEN_ATTRIBUTES = Object.freeze(['style'])

// The only link targets a message may carry; the shell's link opener accepts the same four.
const ALLOWED_LINK = /^(?:https?:|mailto:|tel:)/i

// Browsers ignore ASCII white space and control characters inside a scheme ("jav\tascript:"),
// so the check looks at the text the way the browser will read it.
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
  if (purifier) return purifier
  purifier = createDOMPurify(window)
  purifier.addHook('afterSanitizeAttributes', (node) => {
    if (node.hasAttribute && node.hasAttribute('href') && !isAllowedLinkTarget(node.getAttribute('href'))) {
      node.removeAttribute('href')
    }
    // A link never picks its own browsing context.
    if (node.hasAttribute && node.hasAttribute('target')) node.removeAttribute('target')
  })
  return purifier
}

/** Sanitises HTML for a message body: HTML elements only (no SVG or MathML), see above. */
export function sanitizeHtml(html) {
  const purify = sanitizer()
  // Where DOMPurify cannot work it hands the input back unchanged: show nothing instead.
  if (!purify.isSupported) return ''
  return purify.sanitize(String(html ?? ''), {
    USE_PROFILES: { html: true },
    FORBID_TAGS: [...FORBIDDEN_TAGS],
    FORBID_ATTR: [...FORBIDDEN_ATTRIBUTES],
  })
}

let configured = false

/** GitHub-flavoured Markdown, and a single line break inside a paragraph is kept as one. */
export function configureMarked() {
  if (configured) return
  marked.setOptions({ gfm: true, breaks: true })
  configured = true
}

/** A message body (Markdown; missing counts as empty) as sanitised HTML. */
export function renderMarkdown(body) {
  configureMarked()
  const html = marked.parse(typeof body === 'string' ? body : '', { async: false })
  return sanitizeHtml(html)
}

/**
 * The click handler of a rendered body: a click on (or inside) a link with an href is kept from
 * navigating and the href, exactly as written, goes to `open` (the shell's link opener).
 */
export function interceptLinkClick(event, open) {
  const target = event.target
  const start = target && target.nodeType === 1 ? target : target?.parentElement
  const link = start?.closest?.('a')
  if (!link || !link.hasAttribute('href')) return false
  event.preventDefault()
  Promise.resolve()
    .then(() => open(link.getAttribute('href')))
    .catch(() => {})
  return true
}
