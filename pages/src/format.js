// Display helpers shared by the pages: plain text of a Markdown body, channel names, and the
// id-ordered list operations the live list is built from.

const MARKDOWN_IMAGE = /!\[[^\]]*\]\([^)]*\)/g
const MARKDOWN_LINK = /\[([^\]]*)\]\([^)]*\)/g
const MARKDOWN_MARKS = /[#>*_~`]/g
const WHITE_SPACE_RUN = /\s+/g

/**
 * The readable text of a Markdown body: pictures dropped, links reduced to their label, the
 * emphasis and heading marks removed, white space collapsed and trimmed.
 */
export function toPlainText(text) {
  if (text === undefined || text === null) return ''
  return String(text)
    .replace(MARKDOWN_IMAGE, '')
    .replace(MARKDOWN_LINK, '$1')
    .replace(MARKDOWN_MARKS, '')
    .replace(WHITE_SPACE_RUN, ' ')
    .trim()
}

export const UNCATEGORISED = '未分类'

/** The name of channel `id` in `channels`; "未分类" for no id or an unknown one. */
export function channelName(channels, id) {
  if (id === undefined || id === null) return UNCATEGORISED
  const list = Array.isArray(channels) ? channels : []
  const channel = list.find((c) => c && c.id === id)
  return channel ? channel.name : UNCATEGORISED
}

/** Sorts a list of records ascending by id, in place; returns the list. */
export function sortById(list) {
  return list.sort((a, b) => a.id - b.id)
}

/**
 * One entry per id: each id stays where it first occurred and takes the value of its last
 * occurrence. Returns a new list.
 */
export function dedupeById(list) {
  const at = new Map()
  const out = []
  for (const item of list) {
    const index = at.get(item.id)
    if (index === undefined) {
      at.set(item.id, out.length)
      out.push(item)
    } else {
      out[index] = item
    }
  }
  return out
}
