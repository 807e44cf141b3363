// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { insertInSlices, plainFragment } from '../../src/reader/slices.js'

// Frames that run when the test says so.
function frames() {
  const queue = []
  return {
    nextFrame: (fn) => queue.push(fn),
    cancelFrame: (id) => {
      queue[id - 1] = null
    },
    run() {
      const fn = queue.shift()
      fn?.()
      return fn !== undefined
    },
    get waiting() {
      return queue.filter(Boolean).length
    },
  }
}

function fragmentOf(html) {
  const template = document.createElement('template')
  template.innerHTML = html
  return template.content
}

const item = (i) => `<li>第${i}条 <strong>要点</strong> ${'文'.repeat(30)}</li>`
const LONG = `<h2>标题</h2><p>导语</p><ol start="3">${Array.from({ length: 120 }, (_, i) => item(i)).join('')}</ol><p>结尾</p>`

describe('a body put in a slice at a time', () => {
  it('shows the first slice at once and the whole body after the last frame, as the same tree', () => {
    const target = document.createElement('article')
    const clock = frames()
    insertInSlices(target, fragmentOf(LONG), { budget: 500, ...clock })
    expect(target.querySelector('h2').textContent).toBe('标题')
    expect(target.textContent.length).toBeLessThanOrEqual(500)
    let count = 0
    while (clock.run()) {
      count += 1
      expect(target.textContent.length).toBeLessThanOrEqual(500 * (count + 1))
    }
    expect(count).toBeGreaterThan(5)
    expect(target.innerHTML).toBe(LONG)
  })

  it('puts a body that fits one slice in at once', () => {
    const target = document.createElement('article')
    const clock = frames()
    insertInSlices(target, fragmentOf('<p>短<em>文</em></p>'), clock)
    expect(target.innerHTML).toBe('<p>短<em>文</em></p>')
    expect(clock.waiting).toBe(0)
  })

  it('stops where it is when told to', () => {
    const target = document.createElement('article')
    const clock = frames()
    const stop = insertInSlices(target, fragmentOf(LONG), { budget: 500, ...clock })
    clock.run()
    const shown = target.innerHTML
    stop()
    expect(clock.waiting).toBe(0)
    expect(target.innerHTML).toBe(shown)
  })
})

describe('plain text in blocks', () => {
  it.each([
    ['lines', '第一行\n第二行\n'.repeat(300)],
    ['one long line', '字'.repeat(2500)],
    ['blank lines', 'a\n\n\nb'.repeat(400)],
  ])('%s read as the one text, each block ending after a line break where there is one', (_name, text) => {
    const blocks = [...plainFragment(text, document, 100).children]
    expect(blocks.map((b) => b.textContent).join('')).toBe(text)
    for (const block of blocks.slice(0, -1)) {
      expect(block.textContent.length).toBeLessThanOrEqual(100)
      if (text.includes('\n')) expect(block.textContent.endsWith('\n')).toBe(true)
    }
  })
})
