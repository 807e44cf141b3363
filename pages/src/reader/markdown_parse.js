// The one Markdown dialect of message bodies, shared by the parsing worker and by pages that run
// without workers, so both give the same HTML.

import { Marked } from 'marked'

// GitHub-flavoured Markdown, and a single line break inside a paragraph is kept as one.
const markdown = new Marked({ gfm: true, breaks: true })

/** A message body (Markdown; anything else counts as empty) as HTML, not yet sanitised. */
export function parseMarkdown(body) {
  return markdown.parse(typeof body === 'string' ? body : '', { async: false })
}
