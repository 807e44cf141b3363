// A long body is put into the page a slice at a time, one slice a frame, so that no single frame
// does the work of the whole of it: the first slice (what the reader sees first) goes in at once,
// the rest follows below it while the page keeps answering.

/** About how many characters of text one slice carries. */
export const SLICE_CHARS = 4000

const weight = (node) => (node.textContent?.length ?? 0) + 1
const asIs = (node) => node

/**
 * Moves the nodes of `source` (a fragment, or an element of a document that draws nothing) into
 * `target`, at most about `budget` characters of text a slice: the first slice now, each further
 * one at `nextFrame`. Each node goes through `prepare` on its way, which gives what to put in its
 * place (the node, other nodes, or none). A node too large for a slice that `splittable` allows
 * goes in as an empty copy (also prepared) that its children then fill, so the result is the same
 * tree. Returns a function that stops what is left.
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
    while (stack.length > 0 && spent < budget) {
      const top = stack.at(-1)
      const node = top.from.firstChild
      if (node === null) {
        stack.pop()
        continue
      }
      const cost = weight(node)
      if (spent + cost <= budget || node.firstChild === null || !splittable(node)) {
        node.remove()
        top.to.append(prepare(node))
        spent += cost
      } else if (cost <= budget) {
        // Whole in the next slice.
        break
      } else {
        const shell = prepare(node.cloneNode(false))
        node.remove()
        // A shell the preparation dropped leaves its children to the parent.
        const into = shell.nodeType === 1 ? shell : top.to
        top.to.append(shell)
        stack.push({ from: node, to: into })
        spent += 1
      }
    }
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
      const lineEnd = text.lastIndexOf('\n', end - 1)
      if (lineEnd >= at) end = lineEnd + 1
    }
    const block = doc.createElement('div')
    block.textContent = text.slice(at, end)
    fragment.append(block)
    at = end
  }
  return fragment
}
