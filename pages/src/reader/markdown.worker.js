// Parses message bodies off the page's thread: some bodies take marked seconds (the cost grows
// with the square of their size), and the page must keep answering meanwhile. The page ends this
// worker when a parse runs too long.

import { parseMarkdown } from './markdown_parse.js'

self.onmessage = (event) => {
  const { id, body } = event.data ?? {}
  let html = null
  try {
    html = parseMarkdown(body)
  } catch {
    // Answered as no HTML: the page shows the body as plain text.
  }
  self.postMessage({ id, html })
}
