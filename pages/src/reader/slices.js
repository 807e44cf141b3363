// A long body is put into the page a slice at a time, one slice a frame, so that no single frame
// lays out the whole of it: the first slice (what the reader sees first) goes in at once, the rest
// follows below it while the page keeps answering.

/** About how many characters of text one slice carries. */
export const SLICE_CHARS = 8000

const weight = (node) => (node.textContent?.length ?? 0) + 1

/**
 * Moves the nodes of `fragment` into `target`, at most about `budget` characters of text a slice:
 * the first slice now, each further one at `nextFrame`. A node too large for a slice goes in as an
 * empty copy that its children then fill, so the result is the same tree. Returns a function that
 * stops what is left.
 */
export function insertInSlices(
  target,
  fragment,
  { budget = SLICE_CHARS, nextFrame = requestAnimationFrame, cancelFrame = cancelAnimationFrame } = {},
) {
  // Each entry: the node whose children are still to move, and where they go.
  const stack = [{ from: fragment, to: target }]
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
      if (spent + cost <= budget || node.firstChild === null) {
        top.to.appendChild(node)
        spent += cost
      } else if (cost <= budget) {
        // Whole in the next slice.
        break
      } else {
        const shell = node.cloneNode(false)
        node.remove()
        top.to.appendChild(shell)
        stack.push({ from: node, to: shell })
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
