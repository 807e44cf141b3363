// Draws the share poster of a message on a fresh canvas: header with the product's icon, chips,
// title, as much body as fits, and the footer card with the install call and the QR code.

import QRCode from 'qrcode'
import { base64OfPngDataUrl, decodeBase64 } from './png_data_url.js'
import {
  BODY_SIZE,
  BODY_STEP,
  FADE_HEIGHT,
  POSTER_PALETTE,
  POSTER_WIDTH,
  PRODUCT_HOST,
  PROMPT_SIZE,
  QR_SIZE,
  SIDE,
  TEXTS,
  TEXT_WIDTH,
  TITLE_MAX_LINES,
  TITLE_SIZE,
  TITLE_STEP,
  TITLE_TOP,
  ellipsize,
  formatPosterTime,
  layoutBodyLines,
  measureText,
  platformLabel,
  posterFont,
  posterColors,
  posterGeometry,
  posterLink,
  posterPlainText,
  wrapTitleLines,
} from './layout.js'

function roundRect(ctx, x, y, w, h, r, color) {
  ctx.beginPath()
  ctx.roundRect(x, y, w, h, r)
  ctx.fillStyle = color
  ctx.fill()
}

function text(ctx, value, x, y, size, bold, color, align = 'left') {
  ctx.font = posterFont(size, bold)
  ctx.fillStyle = color
  ctx.textAlign = align
  ctx.fillText(value, x, y)
}

function gradient(ctx, x0, y0, x1, y1, stops) {
  const g = ctx.createLinearGradient(x0, y0, x1, y1)
  for (const [at, color] of stops) g.addColorStop(at, color)
  return g
}

// A chip: a pill with a centred bold label; answers the x after it.
function chip(ctx, x, label, background, color) {
  const width = measureText(label, 24, true) + 40
  roundRect(ctx, x, 176, width, 46, 23, background)
  text(ctx, label, x + width / 2, 199, 24, true, color, 'center')
  return x + width + 16
}

/**
 * Draws the QR code of `value` into the square (x, y, size): a rounded card of `colors.card`, a
 * quiet zone of two modules, and every dark module in `colors.ink` as a rectangle whose edges are
 * rounded to whole pixels, so neighbouring modules meet without seams or overlaps.
 */
export function drawPosterQr(ctx, x, y, size, value, colors) {
  const qr = QRCode.create(value, { errorCorrectionLevel: 'M' })
  const m = qr.modules.size
  const cells = m + 4
  const cell = size / cells
  ctx.save()
  roundRect(ctx, x, y, size, size, 18, colors.card)
  ctx.fillStyle = colors.ink
  const inset = (size - cell * cells) / 2
  for (let r = 0; r < m; r++) {
    for (let c = 0; c < m; c++) {
      if (!qr.modules.get(r, c)) continue
      const left = Math.round(x + inset + (c + 2) * cell)
      const right = Math.round(x + inset + (c + 3) * cell)
      const top = Math.round(y + inset + (r + 2) * cell)
      const bottom = Math.round(y + inset + (r + 3) * cell)
      ctx.fillRect(left, top, right - left, bottom - top)
    }
  }
  ctx.restore()
}

/** An image the poster may draw: fully loaded, with a size. */
function drawable(image) {
  return Boolean(image) && image.complete !== false && image.naturalWidth > 0
}

/**
 * Whether drawing `image` leaves a canvas exportable. A picture from another origin without CORS
 * approval would taint the canvas, and the PNG export would then fail.
 */
export function isCanvasSafe(image) {
  if (!drawable(image)) return false
  try {
    const probe = document.createElement('canvas')
    probe.width = 1
    probe.height = 1
    const ctx = probe.getContext('2d')
    if (!ctx) return false
    ctx.drawImage(image, 0, 0, 1, 1)
    ctx.getImageData(0, 0, 1, 1)
    return true
  } catch {
    return false
  }
}

// The poster's colours as the page's stylesheet gives them now: the palette's tokens on an element
// that takes the poster's palette, the shared ones on the html element that sets them.
function readPosterColors() {
  const probe = document.createElement('div')
  probe.dataset.palette = POSTER_PALETTE
  probe.hidden = true
  document.body.append(probe)
  try {
    const own = getComputedStyle(probe)
    const root = getComputedStyle(document.documentElement)
    return posterColors((name) => own.getPropertyValue(name).trim() || root.getPropertyValue(name).trim())
  } finally {
    probe.remove()
  }
}

/**
 * Renders the poster of `input` ({id, title, body, level, createdAt}) as a new canvas: 1080 x 1920
 * for the 9:16 image, or the long image when `full`. `icon` is the decoded application icon or
 * none. Throws when the canvas cannot be drawn on.
 */
export function renderSharePoster(input, channelName, full, icon) {
  const title = String(input?.title ?? '').trim() || TEXTS.titleFallback
  const titleLines = wrapTitleLines(title, TITLE_SIZE, true, TEXT_WIDTH, TITLE_MAX_LINES)
  const body = posterPlainText(input?.body).trim() || TEXTS.bodyFallback
  const g = posterGeometry(titleLines.length, full, (maxLines) =>
    layoutBodyLines(body, BODY_SIZE, false, TEXT_WIDTH, maxLines),
  )
  const { titleBottom, bodyTop, footerTop, bodyLimit, height } = g
  const { lines, truncated } = g.body

  const canvas = document.createElement('canvas')
  canvas.width = POSTER_WIDTH
  canvas.height = height
  const ctx = canvas.getContext('2d')
  if (!ctx) throw new Error('canvas 2D drawing is not available')
  const COLORS = readPosterColors()

  ctx.fillStyle = COLORS.background
  ctx.fillRect(0, 0, POSTER_WIDTH, height)
  ctx.fillStyle = gradient(ctx, 0, 0, POSTER_WIDTH, 0, COLORS.topBar)
  ctx.fillRect(0, 0, POSTER_WIDTH, 14)

  if (drawable(icon)) ctx.drawImage(icon, SIDE, 60, 56, 56)

  ctx.textBaseline = 'middle'
  ctx.textAlign = 'left'
  text(ctx, TEXTS.product, 144, 88, 38, true, COLORS.ink)
  text(ctx, TEXTS.tagline, SIDE, 136, 22, false, COLORS.muted)
  text(ctx, PRODUCT_HOST, POSTER_WIDTH - SIDE, 136, 22, false, COLORS.muted, 'right')
  ctx.textAlign = 'left'

  let x = chip(ctx, SIDE, channelName || TEXTS.channelFallback, COLORS.chip, COLORS.darkGold)
  if (input?.level === 'urgent') x = chip(ctx, x, TEXTS.urgent, COLORS.urgentChip, COLORS.urgentText)
  const time = formatPosterTime(input?.createdAt)
  if (time) text(ctx, time, x, 199, 24, false, COLORS.muted)

  titleLines.forEach((line, i) => {
    text(ctx, line, SIDE, TITLE_TOP + TITLE_STEP * i + 38, TITLE_SIZE, true, COLORS.ink)
  })

  roundRect(ctx, SIDE, titleBottom, 68, 6, 3, COLORS.gold)
  ctx.fillStyle = COLORS.rule
  ctx.fillRect(154, titleBottom + 2, 854, 2)

  const shown = [...lines]
  if (truncated) {
    for (let i = shown.length - 1; i >= 0; i--) {
      if (shown[i] !== '') {
        shown[i] = ellipsize(shown[i])
        break
      }
    }
  }
  shown.forEach((line, i) => {
    if (line !== '') text(ctx, line, SIDE, bodyTop + BODY_STEP * i + 26, BODY_SIZE, false, COLORS.body)
  })

  if (truncated) {
    const fadeTop = bodyLimit - FADE_HEIGHT
    ctx.fillStyle = gradient(ctx, 0, fadeTop, 0, bodyLimit, COLORS.fade)
    ctx.fillRect(0, fadeTop, POSTER_WIDTH, FADE_HEIGHT)
    text(ctx, TEXTS.prompt, POSTER_WIDTH / 2, fadeTop + 121, PROMPT_SIZE, true, COLORS.darkGold, 'center')
    ctx.textAlign = 'left'
  }

  const cardHeight = height - footerTop - 32
  roundRect(ctx, 32, footerTop, 1016, cardHeight, 28, COLORS.card)
  roundRect(ctx, 32, footerTop, 10, cardHeight, 5, COLORS.gold)

  text(ctx, TEXTS.install + platformLabel(), SIDE, footerTop + 67, 34, true, COLORS.ink)
  text(ctx, TEXTS.features, SIDE, footerTop + 124, 25, false, COLORS.body)
  text(ctx, PRODUCT_HOST, SIDE, footerTop + 178, 26, true, COLORS.darkGold)
  text(ctx, TEXTS.disclaimer, SIDE, footerTop + 224, 19, false, COLORS.muted)

  drawPosterQr(ctx, 800, footerTop + 40, QR_SIZE, posterLink(input?.id), COLORS)
  return canvas
}

/** The canvas as PNG bytes. */
export async function exportPng(canvas) {
  if (!canvas) throw new Error('海报尚未生成')
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'))
  if (!blob) throw new Error('导出图片失败')
  return blob
}

// The preview already holds the canvas encoded as PNG (a data URL): saving takes those bytes
// instead of encoding a long poster again, which keeps the encoder busy for a second or more on
// the page's thread. The base64 text of megabytes is decoded a slice a task.
const SLICE_CHARS = 1 << 19 // a multiple of 4: slices end between base64 quads

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0))

/** The bytes of a base64 PNG data URL (a Uint8Array); fails with "导出图片失败" on any other text. */
export async function pngBytesOf(dataUrl) {
  const text = base64OfPngDataUrl(dataUrl)
  const slices = []
  let size = 0
  for (let at = 0; at < text.length; at += SLICE_CHARS) {
    if (at > 0) await nextTask()
    const bytes = decodeBase64(text.slice(at, at + SLICE_CHARS))
    slices.push(bytes)
    size += bytes.length
  }
  const out = new Uint8Array(size)
  let at = 0
  for (const bytes of slices) {
    out.set(bytes, at)
    at += bytes.length
  }
  return out
}

/** Loads and decodes the application icon; none when it cannot be drawn safely. */
export async function loadPosterIcon(url) {
  try {
    const image = new Image()
    image.decoding = 'async'
    image.src = url
    await image.decode()
    return isCanvasSafe(image) ? image : null
  } catch {
    return null
  }
}
