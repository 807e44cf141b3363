// The display formatters of the workspace views: times, durations, sizes, reading time, media
// addresses and the date line.
import { describe, expect, it } from 'vitest'
import {
  formatClock,
  formatFileSize,
  formatMessageTime,
  formatTimeOfDay,
  readingMinutes,
  resolveMediaUrl,
  todayLabel,
} from '../../src/format.js'

// Local times, so the cases hold in any time zone.
const local = (y, mo, d, h, mi) => new Date(y, mo - 1, d, h, mi).toISOString()

describe('formatMessageTime', () => {
  const now = new Date(2025, 2, 10, 0, 30) // 10 March 2025, 00:30
  it.each([
    ['today', local(2025, 3, 10, 0, 5), '00:05'],
    ['yesterday late evening', local(2025, 3, 9, 23, 50), '昨天 23:50'],
    ['two days back', local(2025, 3, 8, 9, 7), '3月8日 09:07'],
    ['5 March', local(2025, 3, 5, 14, 0), '3月5日 14:00'],
    ['a year back, same day', local(2024, 3, 10, 8, 0), '3月10日 08:00'],
    ['unparsable', 'gestern', 'gestern'],
  ])('%s', (_name, text, expected) => {
    expect(formatMessageTime(text, now)).toBe(expected)
  })

  it('takes yesterday across a month boundary', () => {
    expect(formatMessageTime(local(2025, 2, 28, 18, 1), new Date(2025, 2, 1, 9, 0))).toBe('昨天 18:01')
  })
})

describe('formatTimeOfDay', () => {
  it.each([
    [local(2025, 3, 10, 7, 4), '07:04'],
    [local(2025, 3, 10, 23, 59), '23:59'],
    ['', '--:--'],
    [null, '--:--'],
    ['not a time', '--:--'],
  ])('%s -> %s', (text, expected) => {
    expect(formatTimeOfDay(text)).toBe(expected)
  })
})

describe('formatClock', () => {
  it.each([
    [0, '0:00'],
    [-3, '0:00'],
    [Number.NaN, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
    [0.4, '0:00'],
    [59.9, '0:59'],
    [61, '1:01'],
    [3600, '60:00'],
  ])('%s -> %s', (seconds, expected) => {
    expect(formatClock(seconds)).toBe(expected)
  })
})

describe('formatFileSize', () => {
  it.each([
    [0, ''],
    [undefined, ''],
    [null, ''],
    [100, '1 KB'],
    [1536, '2 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [5347737, '5.1 MB'],
  ])('%s -> %s', (bytes, expected) => {
    expect(formatFileSize(bytes)).toBe(expected)
  })
})

describe('readingMinutes', () => {
  it.each([
    ['empty body', '', 1],
    ['missing body', undefined, 1],
    ['599 characters', 'a'.repeat(599), 1],
    ['600 characters', 'a'.repeat(600), 2],
    ['1,000 characters', '字'.repeat(1000), 3],
    // Markdown marks do not count: 800 visible characters behind a heading and emphasis.
    ['marks removed', `# ${'b'.repeat(400)} **${'c'.repeat(400)}**`, 2],
  ])('%s', (_name, body, expected) => {
    expect(readingMinutes(body)).toBe(expected)
  })
})

describe('resolveMediaUrl', () => {
  it.each([
    ['nothing', undefined, 'http://s:8', ''],
    ['empty', '', 'http://s:8', ''],
    ['absolute http', 'http://cdn/x.png', 'http://s:8', 'http://cdn/x.png'],
    ['absolute HTTPS in capitals', 'HTTPS://cdn/x.png', 'http://s:8', 'HTTPS://cdn/x.png'],
    ['data', 'data:image/png;base64,AA', 'http://s:8', 'data:image/png;base64,AA'],
    ['data in capitals', 'DATA:image/svg+xml,<svg/>', 'http://s:8', 'DATA:image/svg+xml,<svg/>'],
    ['leading slash', '/media/a.svg', 'http://s:8', 'http://s:8/media/a.svg'],
    ['no leading slash, base with slash', 'media/a.svg', 'http://s:8/', 'http://s:8/media/a.svg'],
    ['leading slash, base with slash', '/media/a.svg', 'http://s:8/', 'http://s:8/media/a.svg'],
    ['exactly one slash between', '//a.svg', 'http://s:8//', 'http://s:8/a.svg'],
    ['a server with a path', 'wechat/qr/t.svg', 'http://s:8/news/', 'http://s:8/news/wechat/qr/t.svg'],
    ['an address that only looks like a scheme', 'httpx.png', 'http://s:8', 'http://s:8/httpx.png'],
    ['no server', '/media/a.svg', '', '/media/a.svg'],
  ])('%s', (_name, address, base, expected) => {
    expect(resolveMediaUrl(address, base)).toBe(expected)
  })
})

describe('todayLabel', () => {
  it.each([
    [new Date(2025, 0, 5), '1月5日 星期日'],
    [new Date(2025, 0, 6), '1月6日 星期一'],
    [new Date(2025, 11, 27), '12月27日 星期六'],
  ])('%s', (now, expected) => {
    expect(todayLabel(now)).toBe(expected)
  })
})
