// Parses message bodies off the page's thread: a long body takes marked a good part of a second,
// some hostile ones (thousands of unmatched emphasis marks) far longer, and the page must keep
// answering meanwhile. The page ends this worker when a parse runs too long, or when a newer body
// is asked for.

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
