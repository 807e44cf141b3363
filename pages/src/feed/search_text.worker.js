// Makes the search texts of long message bodies off the page's thread (see search_text.js).
import { searchTextOf } from './search_text_of.js'

self.onmessage = (event) => {
  const { id, title, body } = event.data ?? {}
  try {
    self.postMessage({ id, text: searchTextOf(title, body) })
  } catch (err) {
    self.postMessage({ id, error: String(err?.message ?? err) })
  }
}
