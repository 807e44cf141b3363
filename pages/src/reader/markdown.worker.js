// Parses message bodies off the page's thread: a long body takes marked a good part of a second,
// some hostile ones (thousands of unmatched emphasis marks) far longer, and the page must keep
// answering meanwhile. What the HTML would build is counted here too, so that the page's own
// parser only ever sees HTML within the bounds. The page ends this worker when a parse runs too
// long, or when a newer body is asked for.

import { plainResult, renderBody } from './body_render.js'

// `text`: only the body's text, read without the parser (asked for once a parse ran too long).
self.onmessage = (event) => {
  const { id, body, text } = event.data ?? {}
  let result = null
  try {
    result = text === true ? plainResult(body) : renderBody(body)
  } catch {
    // Answered as no result: the page shows the body's text as it reads it itself.
  }
  self.postMessage({ id, result })
}
