// What a body within the size caps may still hold before the page spends work on it. Some shapes
// hold the page far beyond their size:
// - elements: the HTML parser builds more of them than the tags it reads. At each paragraph it
//   opens again every formatting element still open ("<p><b title=N>x</p>" repeated builds about
//   N²/2 elements), and tables, foreign content and templates move or nest what they hold. So
//   what a body builds is counted by building it: an HTML5 tree builder (parse5, the same
//   algorithm as the page's parser) in the worker, stopped at the bound, before the page's own
//   parser sees the body;
// - depth: the parser, the sanitiser and the layout all walk it;
// - direction controls: every embedding, override or isolate opens another run that the text
//   layout orders against all the others, a cost that grows faster than the count.
// A body past the element or depth bound is shown as its text without markup; one past the
// format bounds as Markdown without its format characters.
//
// The bounds come from the longest page stall of the real program opening such bodies in the
// reader (this WebKitGTK, on a busy machine: medians of three, against 80-190 ms for a short
// plain body in the same run):
// - elements: formatting opened again in 100 to 315 paragraphs (5,000 to 50,000 elements) held
//   the page 0.55 to 5 s put in at once; spread over frames (slices.js) 300-350 ms, about what
//   the longest ordinary body takes (90,000 characters of list items, 4,500 elements: 320-430
//   ms). The page's own parser takes about 1 µs an element (10,000: 11 ms) in one piece, and the
//   web process grows about 5 MB a thousand elements (10,000: 36-55 MB);
// - depth: 64 to 500 nested divs or quotes held it no longer than the plain body (WebKit's
//   parser nests no deeper than 512);
// - direction controls between letters: up to 512 no longer than the plain body, 1,024 twice as
//   long, 2,048 eight times (1 s).

import { defaultTreeAdapter, parse } from 'parse5'
import { MAX_JOINERS } from '../drawn_text.js'

/** More elements than this built from a body's HTML show it as text. */
export const MAX_ELEMENTS = 10000
/** Elements nested deeper than this show the body as text. */
export const MAX_NESTING = 256
/** More direction controls than this in one body show it without its format characters. */
export const MAX_DIRECTION_CONTROLS = 512
/** A run of more invisible format characters than this shows the body without them. */
export const MAX_FORMAT_RUN = 16

// Embeddings, overrides, isolates and their ends, as characters or as numeric references (which
// the page decodes to the same characters): U+202A-U+202E, U+2066-U+2069.
const DIRECTION_CONTROL =
  /[\u202a-\u202e\u2066-\u2069]|&#(?:[xX]0*(?:202[a-eA-E]|206[6-9])|0*(?:823[4-8]|829[4-7]));?/g
// Format characters (general category Cf: direction marks and controls, zero-width spaces and
// joiners, the byte-order mark, tags …), and numeric references to any character.
const FORMAT = /\p{Cf}/gu
const FORMAT_RUN = new RegExp(`\\p{Cf}{${MAX_FORMAT_RUN + 1}}`, 'u')
const NUMERIC_REFERENCE = /&#(?:[xX]([0-9a-fA-F]{1,8})|([0-9]{1,10}));?/g
const IS_FORMAT = /^\p{Cf}$/u

/** Whether `text` holds a run of format characters or a count of direction controls past the bounds. */
export function overFormatBounds(text) {
  if (FORMAT_RUN.test(text)) return true
  let controls = 0
  DIRECTION_CONTROL.lastIndex = 0
  while (DIRECTION_CONTROL.exec(text) !== null) {
    controls += 1
    if (controls > MAX_DIRECTION_CONTROLS) return true
  }
  return false
}

function isFormatReference(_reference, hex, decimal) {
  const code = hex === undefined ? Number(decimal) : parseInt(hex, 16)
  return code <= 0x10ffff && IS_FORMAT.test(String.fromCodePoint(code))
}

/** `text` without its format characters, nor numeric references to them. */
export function withoutFormatCharacters(text) {
  return text
    .replace(FORMAT, '')
    .replace(NUMERIC_REFERENCE, (...match) => (isFormatReference(...match) ? '' : match[0]))
}

// Characters joining the one before them, as the bridge bounds them in every text (drawn_text.js),
// here also written as numeric references, which the page decodes to the same characters.
const JOINER = /^[\p{M}\p{Emoji_Modifier}\u200c\u200d]$/u
const JOINER_OR_REFERENCE = /(?:[\p{M}\p{Emoji_Modifier}\u200c\u200d]|&#(?:[xX][0-9a-fA-F]{1,8}|[0-9]{1,10});?)+/gu
const ONE_REFERENCE = /&#(?:[xX]([0-9a-fA-F]{1,8})|([0-9]{1,10}));?/y

function referencedJoiner(hex, decimal) {
  const code = hex === undefined ? Number(decimal) : parseInt(hex, 16)
  return code <= 0x10ffff && JOINER.test(String.fromCodePoint(code))
}

// A run of joining characters and numeric references with the joiners past MAX_JOINERS in a row
// left out; any other reference starts the count again.
function boundedRun(run) {
  let out = ''
  let joiners = 0
  for (let at = 0; at < run.length;) {
    ONE_REFERENCE.lastIndex = at
    const reference = run[at] === '&' ? ONE_REFERENCE.exec(run) : null
    const piece = reference ? reference[0] : String.fromCodePoint(run.codePointAt(at))
    const joins = reference ? referencedJoiner(reference[1], reference[2]) : true
    joiners = joins ? joiners + 1 : 0
    if (joiners <= MAX_JOINERS) out += piece
    at += piece.length
  }
  return out
}

/**
 * `text` with no more than MAX_JOINERS characters joining the one before them in a row, counting
 * numeric references to them: the rest of each run is left out.
 */
export function withBoundedJoiners(text) {
  if (!text.includes('&#')) return text
  return text.replace(JOINER_OR_REFERENCE, (run) => (run.length > MAX_JOINERS ? boundedRun(run) : run))
}

// Thrown out of the tree builder as soon as a bound is passed: nothing more is built.
class PastBound {
  constructor(bound) {
    this.bound = bound
  }
}

// The elements every document has (html, head, body): not the body's.
const DOCUMENT_ELEMENTS = 3
// An element's depth in the body: html and body above it.
const BODY_DEPTH = 2

// parse5's own tree without its text, counting the elements it makes and keeping each node's
// depth as it is put in place. A node the parser moves later keeps the depth it was put in at;
// the finished tree is measured again (deepest).
function countingAdapter(counts, maxElements, maxDepth) {
  const depthOf = (parent) => parent.depth ?? parent.host?.depth ?? 0
  return {
    ...defaultTreeAdapter,
    insertText() {},
    insertTextBefore() {},
    createElement(tagName, namespaceURI, attrs) {
      counts.made += 1
      if (counts.made > maxElements + DOCUMENT_ELEMENTS) throw new PastBound('elements')
      return defaultTreeAdapter.createElement(tagName, namespaceURI, attrs)
    },
    appendChild(parent, node) {
      defaultTreeAdapter.appendChild(parent, node)
      node.depth = depthOf(parent) + 1
    },
    insertBefore(parent, node, reference) {
      defaultTreeAdapter.insertBefore(parent, node, reference)
      node.depth = depthOf(parent) + 1
    },
    // A template's content goes on at the template's depth.
    setTemplateContent(template, content) {
      defaultTreeAdapter.setTemplateContent(template, content)
      content.host = template
    },
    // Every element the parser keeps open was just put in place.
    onItemPush(node) {
      if (node.depth - BODY_DEPTH > maxDepth) throw new PastBound('nesting')
    },
  }
}

// The deepest element of a finished tree, template contents included.
function deepest(document) {
  let most = 0
  const stack = [[document, 0]]
  while (stack.length > 0) {
    const [node, depth] = stack.pop()
    most = Math.max(most, depth)
    for (const child of node.childNodes ?? []) {
      if (child.tagName !== undefined) stack.push([child, depth + 1])
    }
    if (node.content) stack.push([node.content, depth])
  }
  return most - BODY_DEPTH
}

/**
 * What the page's parser builds of `html` (parsed as a document, as the page does), built here
 * as far as the bounds: `{ elements, depth, past }`, `past` naming the bound passed ('elements'
 * or 'nesting') or null; `elements` and `depth` count what was built until then. At most
 * `maxElements` elements are built.
 */
export function measureBuild(html, { maxElements = MAX_ELEMENTS, maxDepth = MAX_NESTING } = {}) {
  const counts = { made: 0 }
  let document
  try {
    document = parse(html, { treeAdapter: countingAdapter(counts, maxElements, maxDepth) })
  } catch (error) {
    if (!(error instanceof PastBound)) throw error
    return { elements: counts.made - DOCUMENT_ELEMENTS, depth: null, past: error.bound }
  }
  const depth = deepest(document)
  const elements = counts.made - DOCUMENT_ELEMENTS
  return { elements, depth, past: depth > maxDepth ? 'nesting' : null }
}
