// The text the search filter looks in for a title and a body: both, the body as plain text, in
// lower case. Shared by the page and the worker that makes it for long bodies.
import { toPlainText } from '../format.js'

export function searchTextOf(title, body) {
  return `${String(title ?? '')} ${toPlainText(body)}`.toLowerCase()
}
