// The static pages: what the shell loads by path and what the window settings rely on.
import { readFileSync, existsSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import path from 'node:path'
import { describe, expect, it } from 'vitest'

const pagesDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')
const publicDir = path.join(pagesDir, 'public')

function parsePage(name) {
  const html = readFileSync(path.join(pagesDir, name), 'utf8')
  return new DOMParser().parseFromString(html, 'text/html')
}

// Width and height from a PNG's IHDR chunk or a JPEG's start-of-frame segment.
function imageSize(file) {
  const data = readFileSync(file)
  if (data.subarray(1, 4).toString('latin1') === 'PNG') {
    return [data.readUInt32BE(16), data.readUInt32BE(20)]
  }
  expect(data.readUInt16BE(0)).toBe(0xffd8)
  let at = 2
  while (at < data.length) {
    const marker = data.readUInt16BE(at)
    const length = data.readUInt16BE(at + 2)
    if (marker >= 0xffc0 && marker <= 0xffc3) {
      return [data.readUInt16BE(at + 7), data.readUInt16BE(at + 5)]
    }
    at += 2 + length
  }
  throw new Error(`no frame header in ${file}`)
}

describe('pages', () => {
  it.each(['index.html', 'splash.html', 'bubble.html', 'toast.html'])(
    '%s is a zh-CN page titled Velmora',
    (name) => {
      const doc = parsePage(name)
      expect(doc.documentElement.getAttribute('lang')).toBe('zh-CN')
      expect(doc.title).toBe('Velmora')
      expect(doc.querySelector('meta[charset]').getAttribute('charset')).toMatch(/^utf-8$/i)
    },
  )

  it('index.html holds the empty mount element and the module script', () => {
    const doc = parsePage('index.html')
    expect(doc.body.children).toHaveLength(1)
    expect(doc.querySelector('#app').childElementCount).toBe(0)
    expect(doc.querySelector('script[type="module"]').getAttribute('src')).toBe('/src/main.js')
  })

  it('splash.html is static: one picture and three dots', () => {
    const doc = parsePage('splash.html')
    expect(doc.querySelectorAll('script')).toHaveLength(0)
    const img = doc.querySelector('.splash > img')
    expect(img.getAttribute('alt')).toBe('Velmora')
    const dots = doc.querySelectorAll('.splash > .loading > *')
    expect(dots).toHaveLength(3)
    for (const dot of dots) expect(dot.childNodes).toHaveLength(0)

    // The page refers to the picture by a fixed public path, so the built page needs no rewrite.
    const src = img.getAttribute('src')
    expect(src.startsWith('/assets/')).toBe(true)
    expect(existsSync(path.join(publicDir, src))).toBe(true)
  })

  it('splash.html paints the window colour behind the picture', () => {
    const css = parsePage('splash.html').querySelector('style').textContent
    expect(css).toMatch(/background:\s*#fdfbf6/)
  })
})

describe('artwork', () => {
  // The splash window is exactly half the picture; the others are drawn at these sizes.
  it.each([
    ['assets/icon.png', 512, 512],
    ['assets/brand-lockup.png', 463, 128],
    ['assets/splash.jpg', 1440, 804],
  ])('%s is %i x %i', (file, width, height) => {
    expect(imageSize(path.join(publicDir, file))).toEqual([width, height])
  })

  it.each(['assets/newmessagesboy.mp3', 'assets/newmessagesgirl.mp3'])('%s is MPEG audio', (file) => {
    const data = readFileSync(path.join(publicDir, file))
    const id3 = data.subarray(0, 3).toString('latin1') === 'ID3'
    const frameSync = data[0] === 0xff && (data[1] & 0xe0) === 0xe0
    expect(id3 || frameSync).toBe(true)
    expect(data.length).toBeGreaterThan(1000)
  })
})
