// A message body as the page shows it: Markdown as HTML within the bounds, readable text past
// them, never its source. Run in the parsing worker (and on the page where there is none), so
// that nothing the page's own parser would build past a bound reaches it.

import { parseMarkdown } from './markdown_parse.js'
import { measureBuild, overFormatBounds, withBoundedJoiners, withoutFormatCharacters } from './body_bounds.js'
import { htmlText, markdownText } from './body_text.js'
import { boundText } from '../drawn_text.js'

// What a body may cost the page. The parse runs in a worker and is ended after the time limit;
// what the page itself does (sanitising, drawing) grows with the size, so the sizes are bounded
// (in characters), and so are the shapes that cost far more than their size (body_bounds.js).
// A body past them shows all of its text, which the page puts in a slice at a time.
export const PARSE_TIME_LIMIT_MS = 1500
export const MAX_PARSED_BODY = 128 * 1024
export const MAX_SANITISED_HTML = 256 * 1024

// Text as it is shown, bounded as every text from the native side is: references in the body
// may have written what the bridge bounded.
const shownText = (text) => ({ plain: boundText(text) })

/** The whole text of a body never parsed (too long, or the parse ran too long or failed). */
export function plainResult(body) {
  return shownText(markdownText(typeof body === 'string' ? body : '', Infinity))
}

/**
 * A body as the page shows it: `{ markup }`, the parser's HTML (not yet sanitised), within every
 * bound; `{ plain }` text past one. A body over MAX_PARSED_BODY characters shows as its whole
 * text read without the parser; one past the format bounds as Markdown without its format
 * characters; one whose HTML is too long, or builds too many elements or too deep, as the whole
 * text of that HTML.
 */
export function renderBody(body) {
  let text = typeof body === 'string' ? body : ''
  if (text.length > MAX_PARSED_BODY) return plainResult(text)
  if (overFormatBounds(text)) text = withoutFormatCharacters(text)
  text = withBoundedJoiners(text)
  let html
  try {
    html = parseMarkdown(text)
  } catch {
    return plainResult(text)
  }
  if (html.length > MAX_SANITISED_HTML || measureBuild(html).past !== null) {
    return shownText(htmlText(html, Infinity))
  }
  return { markup: html }
}
