import { describe, expect, it } from 'vitest'
import { detectPlatform, markPlatform } from '../src/platform.js'

describe('detectPlatform', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 'windows'],
    ['Mozilla/5.0 (Windows NT 10.0) X11 Linux', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', 'macos'],
    ['something mac os x something', 'macos'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'linux'],
    ['Mozilla/5.0 (X11; FreeBSD amd64)', 'linux'],
    ['WINDOWS', 'windows'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)', 'other'],
    ['', 'other'],
    [undefined, 'other'],
  ])('%j gives %s', (ua, expected) => {
    expect(detectPlatform(ua)).toBe(expected)
  })

  it('marks the html element', () => {
    expect(markPlatform(document, 'X11; Linux')).toBe('linux')
    expect(document.documentElement.getAttribute('data-platform')).toBe('linux')
  })
})
