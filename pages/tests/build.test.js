// @vitest-environment node
// Builds the pages into a temporary folder, as the CMake target does, and checks what the shell
// will embed and serve under a strict content-security policy.
import { mkdtempSync, readFileSync, readdirSync, existsSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { fileURLToPath } from 'node:url'
import path from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { build } from 'vite'

const pagesDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')
let outDir

beforeAll(async () => {
  outDir = path.join(mkdtempSync(path.join(tmpdir(), 'velmora-pages-')), 'dist')
  const saved = process.env.VELMORA_PAGES_OUT
  process.env.VELMORA_PAGES_OUT = outDir
  try {
    await build({ root: pagesDir, configFile: path.join(pagesDir, 'vite.config.js'), logLevel: 'warn' })
  } finally {
    if (saved === undefined) delete process.env.VELMORA_PAGES_OUT
    else process.env.VELMORA_PAGES_OUT = saved
  }
}, 60000)

afterAll(() => {
  if (outDir) rmSync(path.dirname(outDir), { recursive: true, force: true })
})

const read = (rel) => readFileSync(path.join(outDir, rel), 'utf8')

// Every local URL a built page refers to through src or href.
function localRefs(html) {
  return [...html.matchAll(/\s(?:src|href)="([^"]+)"/g)].map((m) => m[1]).filter((url) => url.startsWith('/'))
}

describe('page build', () => {
  it('writes the four pages into the folder named by VELMORA_PAGES_OUT', () => {
    for (const page of ['index.html', 'splash.html', 'bubble.html', 'toast.html']) {
      expect(existsSync(path.join(outDir, page)), page).toBe(true)
    }
  })

  it('puts the main script and stylesheet under /assets/ with hashed names', () => {
    const names = readdirSync(path.join(outDir, 'assets'))
    expect(names.some((n) => /^main-[\w-]{8}\.js$/.test(n))).toBe(true)
    expect(names.some((n) => /^main-[\w-]{8}\.css$/.test(n))).toBe(true)
    for (const art of [
      'icon.png',
      'brand-lockup.png',
      'splash.jpg',
      'newmessagesboy.mp3',
      'newmessagesgirl.mp3',
    ]) {
      expect(names).toContain(art)
    }
  })

  it.each(['index.html', 'splash.html', 'bubble.html', 'toast.html'])(
    '%s refers only to files that exist and carries no inline script',
    (page) => {
      const html = read(page)
      for (const ref of localRefs(html)) {
        expect(existsSync(path.join(outDir, ref)), `${page} -> ${ref}`).toBe(true)
      }
      // script-src 'self' refuses inline scripts and handlers.
      expect(html).not.toMatch(/<script(?![^>]*\ssrc=)[^>]*>/)
      expect(html).not.toMatch(/\son[a-z]+="/)
    },
  )

  it('the main page loads its script from /assets/', () => {
    const refs = localRefs(read('index.html'))
    expect(refs.some((r) => /^\/assets\/main-[\w-]+\.js$/.test(r))).toBe(true)
    expect(refs.some((r) => /^\/assets\/main-[\w-]+\.css$/.test(r))).toBe(true)
  })

  it('the scripts need no eval (templates are precompiled)', () => {
    const scripts = readdirSync(path.join(outDir, 'assets')).filter((n) => n.endsWith('.js'))
    for (const name of scripts) {
      const code = read(path.join('assets', name))
      expect(code, name).not.toMatch(/new Function\(|\beval\(/)
    }
  })
})
