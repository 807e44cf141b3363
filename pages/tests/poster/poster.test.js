import { FakeContext, canvasControl, contextOf, rasterise, textWidth } from './fake_canvas.js'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import jsQR from 'jsqr'
import QRCode from 'qrcode'
import {
  POSTER_PALETTE,
  PRODUCT_HOST,
  buildShareText,
  formatPosterTime,
  groupSentences,
  layoutBodyLines,
  platformLabel,
  posterFileName,
  posterFont,
  posterLink,
  posterColors,
  posterPlainText,
  wrapTitleLines,
} from '../../src/poster/layout.js'
import { drawPosterQr, exportPng, isCanvasSafe, renderSharePoster } from '../../src/poster/render.js'
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

// The page's stylesheet is in the document, as in the program; the poster must draw in the colours
// its tokens give the poster's palette, read from the stylesheet here rather than copied.
const stylesheet = readFileSync(
  path.join(path.dirname(fileURLToPath(import.meta.url)), '../../src/theme/styles.css'),
  'utf8',
)
function tokensOf(selector) {
  const at = stylesheet.indexOf(selector)
  const body = stylesheet.slice(stylesheet.indexOf('{', at) + 1, stylesheet.indexOf('}', at))
  return new Map([...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map(([, name, value]) => [name, value.trim()]))
}
const PALETTE = tokensOf(`[data-palette='${POSTER_PALETTE}'] {`)
const SHARED = tokensOf('\nhtml {')
const COLORS = posterColors((name) => PALETTE.get(name) ?? SHARED.get(name))
beforeAll(() => {
  const style = document.createElement('style')
  style.textContent = stylesheet
  document.head.append(style)
})

// With the fake measurer a CJK character is as wide as the font size: 16 fit in a title line
// (56 px in 936 px), 32 in a body line (29 px).
const TITLE_CHARS = 16
const BODY_CHARS = 32
const measure = (text, size) => textWidth(text, size)
const han = (n, ch = '字') => ch.repeat(n)

const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Velmora/0.12.2'

function poster(input, { channel = '宏观经济', full = false, icon = null } = {}) {
  const canvas = renderSharePoster({ id: 7, level: 'normal', createdAt: '', ...input }, channel, full, icon)
  const ctx = contextOf(canvas)
  const texts = ctx.texts()
  return {
    canvas,
    ctx,
    texts,
    at: (text) => texts.find((t) => t.text === text),
    // Body lines are the 29 px regular texts at the side margin.
    body: texts.filter((t) => t.font === posterFont(29, false)),
    titles: texts.filter((t) => t.font === posterFont(56, true)),
  }
}

beforeEach(() => {
  canvasControl.failContext = false
  canvasControl.taintOnRead = false
  canvasControl.blob = undefined
})

// Far above the linear cost (tens of ms) and far below what the old expressions took on these
// shapes (minutes), so a loaded machine does not fail the check and a quadratic pass still does.
const LINEAR_BOUND_MS = 3000

describe('posterFont', () => {
  it('quotes every family but the generic one', () => {
    expect(posterFont(56, true)).toBe(
      'bold 56px "Microsoft YaHei UI", "Microsoft YaHei", "PingFang SC", "Noto Sans CJK SC", "Segoe UI", sans-serif',
    )
    expect(posterFont(29, false).startsWith('29px "Microsoft YaHei UI"')).toBe(true)
  })
})

describe('wrapTitleLines', () => {
  const wrap = (text) => wrapTitleLines(text, 56, true, 936, 4, measure)

  it.each([
    ['one line', han(TITLE_CHARS), [han(TITLE_CHARS)]],
    ['a character more starts a second line', han(TITLE_CHARS + 1), [han(TITLE_CHARS), '字']],
    ['four full lines', han(4 * TITLE_CHARS), Array(4).fill(han(TITLE_CHARS))],
    ['more than four lines is cut without a mark', han(6 * TITLE_CHARS), Array(4).fill(han(TITLE_CHARS))],
    ['line breaks start lines; blank pieces are skipped', '  甲乙 \n\n \n丙丁', ['甲乙', '丙丁']],
    ['five short pieces keep four', 'a\nb\nc\nd\ne', ['a', 'b', 'c', 'd']],
    ['an empty text has no lines', '', []],
  ])('%s', (_name, text, lines) => {
    expect(wrap(text)).toEqual(lines)
  })

  it('walks whole code points, so a wide emoji is never split', () => {
    const lines = wrapTitleLines('😀😀😀', 56, true, 60, 4, (t) => Array.from(t).length * 56)
    expect(lines).toEqual(['😀', '😀', '😀'])
  })

  it('moves a character made of several code points to the next line whole', () => {
    const coder = '\u{1f469}\u200d\u{1f4bb}'
    expect(wrap(`${han(TITLE_CHARS - 1)}${coder}`)).toEqual([han(TITLE_CHARS - 1), coder])
  })

  it('puts a character wider than the line on a line of its own', () => {
    expect(wrapTitleLines('甲乙', 56, true, 10, 4, measure)).toEqual(['甲', '乙'])
  })
})

describe('posterPlainText on hostile bodies', () => {
  // Each shape made a line-start or bracket expression scan the rest of the body from each line.
  it.each([
    ['blank lines', '\n'.repeat(4 << 20)],
    ['blank lines with a space', ' \n'.repeat(2 << 20)],
    ['carriage returns', '\r'.repeat(4 << 20)],
    ['unclosed brackets', '['.repeat(4 << 20)],
    ['an underscore run', 'a_'.repeat(2 << 20)],
  ])('stays fast on 4 MB of %s', (_name, body) => {
    const started = performance.now()
    posterPlainText(body)
    expect(performance.now() - started).toBeLessThan(LINEAR_BOUND_MS)
  })

  it('still joins a heading after blank lines to the paragraph before it', () => {
    expect(posterPlainText('前文\n \n\t\n\r\n## 标题\n后文')).toBe(posterPlainText('前文\n\n## 标题\n后文'))
  })
})

describe('posterPlainText', () => {
  it.each([
    ['code blocks become paragraph breaks', '前文\n```js\nlet a = 1\n```\n后文', '前文\n后文'],
    ['inline code keeps its text', '调用 `run()` 即可', '调用 run() 即可'],
    ['pictures go, links keep their text', '看![图](a.png)这里[官网](https://x.cn)吧', '看这里官网吧'],
    ['heading and quote marks go', '# 标题\n> 引用\n正文', '标题 引用 正文'],
    [
      'a heading after a blank line joins the paragraph before it',
      '第一段\n\n## 小标题\n\n第二段',
      '第一段 小标题\n第二段',
    ],
    ['a quote after a blank line joins the paragraph before it', '甲\n\n> 乙', '甲 乙'],
    ['rules are emptied', '甲\n\n---\n\n乙\n\n***\n\n丙\n\n___', '甲\n乙\n丙'],
    ['stars and tildes go, underscores stay', '**粗** ~~删~~ snake_case', '粗 删 snake_case'],
    ['white space runs become one blank', '甲  乙\n丙\t丁', '甲 乙 丙 丁'],
    ['a missing body is empty', undefined, ''],
  ])('%s', (_name, body, text) => {
    expect(posterPlainText(body)).toBe(text)
  })

  it('puts short sentences together up to 150 characters and a longer one alone', () => {
    const short = `${han(49)}。`
    expect(groupSentences(short.repeat(4))).toEqual([short.repeat(3), short])
    const long = `${han(160)}！`
    expect(groupSentences(`甲。${long}乙。`)).toEqual(['甲。', long, '乙。'])
    expect(posterPlainText(`甲。${long}乙。`).split('\n')).toEqual(['甲。', long, '乙。'])
  })

  it('cuts after each of the four full-width stops', () => {
    expect(groupSentences('一。二！三？四；五')).toEqual(['一。二！三？四；五'])
    expect(groupSentences(`${han(100)}。${han(60)}；${han(10)}？`)).toEqual([
      `${han(100)}。`,
      `${han(60)}；${han(10)}？`,
    ])
  })
})

describe('layoutBodyLines', () => {
  const layout = (text, max) => layoutBodyLines(text, 29, false, 936, max, measure)

  it.each([
    ['two short paragraphs take three lines', '甲\n乙', 10, ['甲', '', '乙'], false],
    ['a paragraph wraps at the width', han(BODY_CHARS + 1), 10, [han(BODY_CHARS), '字'], false],
    ['exactly the maximum is not cut', han(3 * BODY_CHARS), 3, Array(3).fill(han(BODY_CHARS)), false],
    ['a line more is cut', han(3 * BODY_CHARS + 1), 3, Array(3).fill(han(BODY_CHARS)), true],
    ['a paragraph that has no room for its gap is cut', '甲\n乙', 1, ['甲'], true],
    ['the gap fits but the next paragraph does not', '甲\n乙', 2, ['甲', ''], true],
    ['blank pieces are not paragraphs', ' \n甲\n \n', 5, ['甲'], false],
  ])('%s', (_name, text, max, lines, truncated) => {
    expect(layout(text, max)).toEqual({ lines, truncated })
  })
})

describe('poster layout on characters that take no room', () => {
  // Combining marks and zero-width spaces never fill a line. Measured one prefix at a time, such
  // a text cost the square of its length: minutes for these titles and bodies.
  const MARK = '\u0301'
  const ZWSP = '\u200b'
  const shapes = [
    ['a title of a and 4,000 combining marks', { title: `a${MARK.repeat(4000)}`, body: '正文' }],
    ['a title of a and 20,000 combining marks', { title: `a${MARK.repeat(20000)}`, body: '正文' }],
    ['a title of 20,000 zero-width spaces', { title: ZWSP.repeat(20000), body: '正文' }],
    ['a body of a and 20,000 zero-width spaces', { title: '标题', body: `a${ZWSP.repeat(20000)}` }],
    [
      'a body of 20,000 combining marks after each of a few letters',
      { title: '标题', body: `a${MARK.repeat(20000)}b${MARK.repeat(20000)}` },
    ],
  ]

  let measured
  beforeEach(() => {
    measured = { calls: 0, chars: 0 }
    const original = FakeContext.prototype.measureText
    vi.spyOn(FakeContext.prototype, 'measureText').mockImplementation(function counted(text) {
      measured.calls += 1
      measured.chars += String(text).length
      return original.call(this, text)
    })
  })
  afterEach(() => vi.restoreAllMocks())

  it.each(
    shapes.flatMap(([name, input]) => [
      [name, 'story', input, false],
      [name, 'long image', input, true],
    ]),
  )('%s (%s) is measured in proportion to its length', (_name, _mode, input, full) => {
    const p = poster(input, { full })
    // Every character is measured a bounded number of times, not once per character before it.
    expect(measured.chars).toBeLessThan(16 * (input.title.length + input.body.length) + 2000)
    // All of it fits on one line, drawn whole.
    const [title, body] = [p.titles.map((t) => t.text), p.body.map((t) => t.text)]
    expect(title.join('')).toBe(input.title)
    if (input.body !== '正文') expect(body).toEqual([input.body])
  })

  it('still breaks a line after the characters that fill it, marks and all', () => {
    // 33 Latin letters (28 px each) fill a title line; each keeps its mark.
    const word = `e${MARK}`
    expect(wrapTitleLines(word.repeat(34), 56, true, 936, 4, measure)).toEqual([word.repeat(33), word])
    expect(layoutBodyLines(`${ZWSP}${han(BODY_CHARS)}${ZWSP}字`, 29, false, 936, 5, measure)).toEqual({
      lines: [`${ZWSP}${han(BODY_CHARS)}${ZWSP}`, '字'],
      truncated: false,
    })
  })
})

describe('renderSharePoster geometry', () => {
  it.each([
    // title lines, bodyTop, body lines that fit in the 9:16 poster
    [1, 400, 21],
    [4, 628, 17],
  ])('%i title line(s): body from y %i, %i lines fit', (titleLines, bodyTop, fit) => {
    const full = poster({ title: han(titleLines * TITLE_CHARS), body: han(fit * BODY_CHARS) })
    expect(full.titles).toHaveLength(titleLines)
    expect(full.titles.map((t) => t.y)).toEqual(Array.from({ length: titleLines }, (_, i) => 254 + 76 * i + 38))
    expect(full.canvas.width).toBe(1080)
    expect(full.canvas.height).toBe(1920)
    expect(full.body).toHaveLength(fit)
    expect(full.body[0].y).toBe(bodyTop + 26)
    expect(full.body.at(-1).y).toBe(bodyTop + 52 * (fit - 1) + 26)
    expect(full.at('注册会员阅读更多')).toBeUndefined()
    // The accent bar sits at the bottom of the title block.
    const bar = full.ctx.ops.find((o) => o.op === 'roundRect' && o.w === 68)
    expect(bar).toMatchObject({ x: 72, y: bodyTop - 44, h: 6, r: 3, fill: COLORS.gold })

    const over = poster({
      title: han(titleLines * TITLE_CHARS),
      body: `${han(fit * BODY_CHARS - 2)}，。${han(5)}`,
    })
    expect(over.body).toHaveLength(fit)
    expect(over.body.at(-1).text).toBe(`${han(BODY_CHARS - 2)}…`)
    const prompt = over.at('注册会员阅读更多')
    expect(prompt).toMatchObject({ x: 540, y: 1540 - 200 + 121, align: 'center', fill: COLORS.darkGold })
    expect(prompt.font).toBe(posterFont(30, true))
    const fade = over.ctx.ops.find((o) => o.op === 'rect' && o.y === 1340)
    expect(fade).toMatchObject({ x: 0, w: 1080, h: 200 })
    expect(fade.fill.stops).toEqual(COLORS.fade)
    expect([fade.fill.y0, fade.fill.y1]).toEqual([1340, 1540])
  })

  it('counts paragraph gaps as lines and draws nothing for them', () => {
    const p = poster({ title: '标题', body: '第一段。\n\n第二段。' })
    expect(p.body.map((t) => [t.text, t.y])).toEqual([
      ['第一段。', 426],
      ['第二段。', 530],
    ])
  })

  it('ends a cut body on its last visible text line, even when a gap follows it', () => {
    // 20 lines of one paragraph, then a gap (line 21), and the next paragraph does not fit.
    const p = poster({ title: '标题', body: `${han(20 * BODY_CHARS - 1)}。\n\n${han(10)}` })
    expect(p.body).toHaveLength(20)
    expect(p.body.at(-1).text).toBe(`${han(BODY_CHARS - 1)}…`)
    expect(p.at('注册会员阅读更多')).toBeDefined()
  })

  it.each([
    ['a short body gives the smallest long image', '短正文', 1280, false],
    ['a body of 30 lines is as tall as it needs', han(30 * BODY_CHARS), 400 + 30 * 52 + 60 + 336, false],
    ['a body beyond the tallest image is cut at 20,000 pixels', han(400 * BODY_CHARS), 20000, true],
  ])('full mode: %s', (_name, body, height, cut) => {
    const p = poster({ title: '标题', body }, { full: true })
    expect(p.canvas.height).toBe(height)
    const footerTop = height - 336
    const card = p.ctx.ops.find((o) => o.op === 'roundRect' && o.w === 1016)
    expect(card).toMatchObject({ x: 32, y: footerTop, h: 304, r: 28, fill: COLORS.card })
    expect(p.at('扫码安装 Linux 客户端')?.y ?? p.texts.find((t) => t.text.startsWith('扫码安装 ')).y).toBe(
      footerTop + 67,
    )
    const prompt = p.at('注册会员阅读更多')
    if (cut) {
      expect(prompt.y).toBe(footerTop - 44 - 200 + 121)
      expect(p.body).toHaveLength(Math.floor((19604 - 400) / 52))
      expect(p.body.at(-1).text.endsWith('…')).toBe(true)
    } else {
      expect(prompt).toBeUndefined()
    }
  })

  it('shows the fallbacks for an empty title and body', () => {
    const p = poster({ title: '   ', body: '' })
    expect(p.titles.map((t) => t.text)).toEqual(['（无标题）'])
    expect(p.body.map((t) => t.text)).toEqual(['（暂无正文）'])
  })

  it('puts the urgent chip between the channel chip and the time', () => {
    const createdAt = '2024-03-05T08:09:00'
    const p = poster({ title: '标题', body: '正文', level: 'urgent', createdAt }, { channel: '股票市场' })
    const channelWidth = textWidth('股票市场', 24) + 40
    const urgentWidth = textWidth('紧急', 24) + 40
    expect(p.at('股票市场')).toMatchObject({ x: 72 + channelWidth / 2, y: 199, align: 'center' })
    expect(p.at('紧急')).toMatchObject({ x: 72 + channelWidth + 16 + urgentWidth / 2, fill: COLORS.urgentText })
    expect(p.at('2024-03-05 08:09')).toMatchObject({
      x: 72 + channelWidth + 16 + urgentWidth + 16,
      y: 199,
      align: 'left',
      fill: COLORS.muted,
    })
    const chips = p.ctx.ops.filter((o) => o.op === 'roundRect' && o.h === 46)
    expect(chips.map((c) => c.fill)).toEqual([COLORS.chip, COLORS.urgentChip])
  })

  it('uses "资讯" for a nameless channel and leaves an invalid time out', () => {
    const p = poster({ title: '标题', body: '正文', createdAt: 'not a date' }, { channel: '' })
    expect(p.at('资讯')).toBeDefined()
    expect(p.texts.filter((t) => t.y === 199).map((t) => t.text)).toEqual(['资讯'])
  })

  it('draws the header and footer texts where they belong', () => {
    const p = poster({ title: '标题', body: '正文' })
    expect(p.at('Velmora')).toMatchObject({ x: 144, y: 88, baseline: 'middle' })
    expect(p.at('实时资讯 · 专注阅读')).toMatchObject({ x: 72, y: 136 })
    const hosts = p.texts.filter((t) => t.text === PRODUCT_HOST)
    expect(hosts[0]).toMatchObject({ x: 1008, y: 136, align: 'right' })
    expect(hosts[1]).toMatchObject({ x: 72, y: 1584 + 178, align: 'left', fill: COLORS.darkGold })
    expect(p.at('实时资讯、紧急提醒、离线阅读一次装好').y).toBe(1584 + 124)
    expect(p.at('内容来自公开资讯，仅供学习交流；如有侵权请联系删除。').y).toBe(1584 + 224)
    const bar = p.ctx.ops.find((o) => o.op === 'rect' && o.h === 14)
    expect(bar.fill.stops).toEqual(COLORS.topBar)
  })

  it('draws a loaded icon and leaves out one that did not load', () => {
    const loaded = { complete: true, naturalWidth: 512 }
    expect(poster({ title: 't' }, { icon: loaded }).ctx.ops.filter((o) => o.op === 'image')).toEqual([
      { op: 'image', image: loaded, x: 72, y: 60, w: 56, h: 56 },
    ])
    for (const icon of [null, { complete: true, naturalWidth: 0 }, { complete: false, naturalWidth: 512 }]) {
      expect(poster({ title: 't' }, { icon }).ctx.ops.some((o) => o.op === 'image')).toBe(false)
    }
  })

  it('fails when the canvas gives no drawing context', () => {
    canvasControl.failContext = true
    expect(() => poster({ title: 't' })).toThrow()
  })
})

describe('the QR code', () => {
  it('decodes back to the poster link of the message', () => {
    const p = poster({ id: 123, title: '标题', body: '正文' })
    const x = 800
    const y = 1584 + 40
    const card = p.ctx.ops.find((o) => o.op === 'roundRect' && o.x === x)
    expect(card).toMatchObject({ y, w: 208, h: 208, r: 18, fill: COLORS.card })
    const pixels = rasterise(p.ctx.ops, x, y, 208, COLORS.ink)
    const code = jsQR(pixels, 208, 208)
    expect(code?.data).toBe(posterLink(123))
    expect(code.data).toBe('https://news.orbenic.net/?utm_source=poster&utm_medium=longimage&utm_campaign=msg-123')
  })

  it('draws whole-pixel modules that meet without gaps or overlaps', () => {
    const c = document.createElement('canvas').getContext('2d')
    const value = posterLink(5)
    drawPosterQr(c, 10, 20, 208, value, COLORS)
    const rects = c.ops.filter((o) => o.op === 'rect')
    const modules = QRCode.create(value, { errorCorrectionLevel: 'M' }).modules
    let dark = 0
    for (let i = 0; i < modules.size * modules.size; i++) dark += modules.data[i] ? 1 : 0
    expect(rects).toHaveLength(dark)
    for (const r of rects) {
      expect(Number.isInteger(r.x) && Number.isInteger(r.y) && r.w > 0 && r.h > 0).toBe(true)
    }
    // Modules of one row never overlap, and neighbours share an edge exactly.
    const byRow = new Map()
    for (const r of rects) byRow.set(r.y, [...(byRow.get(r.y) ?? []), r])
    let touching = 0
    for (const row of byRow.values()) {
      row.sort((a, b) => a.x - b.x)
      for (let i = 1; i < row.length; i++) {
        expect(row[i].x).toBeGreaterThanOrEqual(row[i - 1].x + row[i - 1].w)
        if (row[i].x === row[i - 1].x + row[i - 1].w) touching++
      }
    }
    expect(touching).toBeGreaterThan(0)
    // A quiet zone of two modules inside the card on every side.
    const cell = 208 / (modules.size + 4)
    expect(Math.min(...rects.map((r) => r.x))).toBe(Math.round(10 + 2 * cell))
    expect(Math.max(...rects.map((r) => r.y + r.h))).toBe(Math.round(20 + (modules.size + 2) * cell))
    expect(c.stack).toHaveLength(0)
  })

  it.each([
    [123, 'msg-123'],
    ['123', 'msg-0'],
    [undefined, 'msg-0'],
    [Number.NaN, 'msg-0'],
  ])('poster link of id %s ends with %s', (id, end) => {
    expect(posterLink(id).endsWith(`utm_campaign=${end}`)).toBe(true)
  })
})

describe('share text', () => {
  afterEach(() => vi.unstubAllGlobals())

  const input = (over = {}) => ({
    id: 9,
    title: ' 央行开展逆回购 ',
    body: '央行今日开展 **逆回购** 操作。',
    level: 'normal',
    createdAt: '2024-03-05T08:09:00',
    ...over,
  })
  const link =
    '更多实时资讯，Linux 客户端免费获取：https://news.orbenic.net/?utm_source=poster&utm_medium=longimage&utm_campaign=msg-9'

  it.each([
    [
      'a normal message',
      input(),
      '央行',
      ['央行开展逆回购', '央行 · 2024-03-05 08:09', '央行今日开展 逆回购 操作。', link],
    ],
    [
      'an urgent message',
      input({ level: 'urgent' }),
      '央行',
      ['【紧急】央行开展逆回购', '央行 · 2024-03-05 08:09', '央行今日开展 逆回购 操作。', link],
    ],
    [
      'no title keeps an empty first part',
      input({ title: '' }),
      '央行',
      ['', '央行 · 2024-03-05 08:09', '央行今日开展 逆回购 操作。', link],
    ],
    [
      'an invalid time leaves it out',
      input({ createdAt: 'soon' }),
      '央行',
      ['央行开展逆回购', '央行', '央行今日开展 逆回购 操作。', link],
    ],
    [
      'no channel and no time drop the line',
      input({ createdAt: undefined }),
      '',
      ['央行开展逆回购', '央行今日开展 逆回购 操作。', link],
    ],
    [
      'no body drops the summary',
      input({ body: '' }),
      '央行',
      ['央行开展逆回购', '央行 · 2024-03-05 08:09', link],
    ],
  ])('%s', (_name, message, channel, parts) => {
    vi.stubGlobal('navigator', { userAgent: LINUX_UA })
    expect(buildShareText(message, channel)).toBe(parts.join('\n\n'))
  })

  it('cuts the summary at 120 characters and marks the cut', () => {
    vi.stubGlobal('navigator', { userAgent: LINUX_UA })
    const cut = buildShareText(input({ body: `${han(100)}\n\n${han(30)}` }), '').split('\n\n')
    expect(cut[2]).toBe(`${han(100)} ${han(19)}…`)
    const exact = buildShareText(input({ body: han(119) }), '').split('\n\n')
    expect(exact[2]).toBe(han(119))
  })
})

describe('platformLabel', () => {
  it.each([
    [LINUX_UA, 'Linux 客户端'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', 'macOS 客户端'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', 'macOS 客户端'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Windows 客户端'],
  ])('%s', (ua, label) => {
    expect(platformLabel(ua)).toBe(label)
  })
})

describe('file name and time', () => {
  it('names a saved poster after the message and the local time', () => {
    expect(posterFileName(42, new Date(2024, 0, 5, 7, 8, 9))).toBe('分享-42-20240105-070809.png')
    expect(posterFileName(42, new Date(2024, 11, 31, 23, 59, 59))).toBe('分享-42-20241231-235959.png')
    expect(posterFileName(7)).toMatch(/^分享-7-\d{8}-\d{6}\.png$/)
  })

  it.each([
    ['2024-03-05T08:09:00', '2024-03-05 08:09'],
    ['', ''],
    [undefined, ''],
    [null, ''],
    ['yesterday', ''],
  ])('formatPosterTime(%s)', (text, shown) => {
    expect(formatPosterTime(text)).toBe(shown)
  })
})

describe('export and canvas safety', () => {
  it('exports PNG bytes, and fails plainly without a canvas or an encoding', async () => {
    const canvas = document.createElement('canvas')
    const blob = await exportPng(canvas)
    expect(blob.type).toBe('image/png')
    await expect(exportPng(null)).rejects.toThrow('海报尚未生成')
    canvasControl.blob = null
    const failure = await exportPng(canvas).catch((e) => e)
    expect(String(failure)).toBe('Error: 导出图片失败')
  })

  it('refuses a picture that would taint the canvas', () => {
    const picture = { complete: true, naturalWidth: 10 }
    expect(isCanvasSafe(picture)).toBe(true)
    canvasControl.taintOnRead = true
    expect(isCanvasSafe(picture)).toBe(false)
    expect(isCanvasSafe({ complete: true, naturalWidth: 0 })).toBe(false)
  })
})
