// A long body is put into the page a slice at a time, one slice a frame, so that no single frame
// does the work of the whole of it: the first slice (what the reader sees first) goes in at once,
// the rest follows below it while the page keeps answering.

/** About how many characters of text one slice carries. */
export const SLICE_CHARS = 4000
// What an element weighs in a slice, in characters of text: sanitising one costs about as much
// as laying out that much text, so that a body of many elements and little text (formatting
// opened again in every paragraph, a table of short cells) is spread over frames too.
export const ELEMENT_CHARS = 8

const elementsIn = (node) => (node.nodeType === 1 ? 1 + node.getElementsByTagName('*').length : 0)
const weight = (node) => (node.textContent?.length ?? 0) + 1 + ELEMENT_CHARS * elementsIn(node)
const asIs = (nodes) => nodes

function fragmentOf(node) {
  const fragment = node.ownerDocument.createDocumentFragment()
  fragment.append(node)
  return fragment
}

/**
 * Moves the nodes of `source` (a fragment, or an element of a document that draws nothing) into
 * `target`, at most about `budget` characters of text a slice (an element weighs ELEMENT_CHARS): the first slice now, each further
 * one at `nextFrame`. The nodes go through `prepare` on their way, a fragment at a time, which
 * gives the fragment to put in their place. A node too large for a slice that `splittable` allows
 * goes in as an empty copy (prepared alone) that its children then fill, so the result is the
 * same tree. Returns a function that stops what is left.
 */
export function insertInSlices(
  target,
  source,
  {
    budget = SLICE_CHARS,
    prepare = asIs,
    splittable = () => true,
    nextFrame = requestAnimationFrame,
    cancelFrame = cancelAnimationFrame,
  } = {},
) {
  // Each entry: the node whose children are still to move, and where they go.
  const stack = [{ from: source, to: target }]
  let frame = null

  function slice() {
    frame = null
    let spent = 0
    // Nodes that go whole to the same place, prepared together.
    let batch = null
    const flush = () => {
      if (batch) batch.to.append(prepare(batch.nodes))
      batch = null
    }
    while (stack.length > 0 && spent < budget) {
      const top = stack.at(-1)
      const node = top.from.firstChild
      if (node === null) {
        stack.pop()
        continue
      }
      const cost = weight(node)
      if (spent + cost <= budget || node.firstChild === null || !splittable(node)) {
        if (batch?.to !== top.to) {
          flush()
          batch = { to: top.to, nodes: node.ownerDocument.createDocumentFragment() }
        }
        batch.nodes.append(node)
        spent += cost
      } else if (cost <= budget) {
        // Whole in the next slice.
        break
      } else {
        flush()
        const shell = node.cloneNode(false)
        node.remove()
        const kept = prepare(fragmentOf(shell))
        // A shell the preparation dropped leaves its children to the parent.
        const into = kept.childNodes.length === 1 && kept.firstChild === shell ? shell : top.to
        top.to.append(kept)
        stack.push({ from: node, to: into })
        spent += 1
      }
    }
    flush()
    if (stack.length > 0) frame = nextFrame(slice)
  }

  slice()
  return () => {
    if (frame !== null) cancelFrame(frame)
    frame = null
    stack.length = 0
  }
}

/**
 * Plain text as blocks of about `size` characters, each ending after a line break where the text
 * has one, so that the blocks read as the one text (a break at a block's end adds no line).
 */
export function plainFragment(text, doc = document, size = SLICE_CHARS) {
  const fragment = doc.createDocumentFragment()
  for (let at = 0; at < text.length;) {
    let end = Math.min(text.length, at + size)
    if (end < text.length) {
      // Looked for in this block only: searched back from its end, a text without line breaks
      // was read again to its start for every block.
      const lineEnd = text.slice(at, end).lastIndexOf('\n')
      if (lineEnd >= 0) end = at + lineEnd + 1
    }
    const block = doc.createElement('div')
    block.textContent = text.slice(at, end)
    fragment.append(block)
    at = end
  }
  return fragment
}
