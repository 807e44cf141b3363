// A recording 2D canvas for the poster tests (the test DOM has no drawing). Text is measured by a
// fixed rule so line breaks are predictable: a CJK or full-width character is as wide as the font
// size, a combining mark or a format character (a zero-width space) takes no room, as in a real
// font, and anything else is half as wide.
//
// Importing this module installs it, so import it before the poster modules: they make their
// measuring context when they load.

const ZERO_WIDTH = /^[\p{M}\p{Cf}]$/u

export function charWidth(ch, size) {
  if (ZERO_WIDTH.test(ch)) return 0
  return ch.codePointAt(0) >= 0x2e80 ? size : size / 2
}

export function textWidth(text, size) {
  let width = 0
  for (const ch of text) width += charWidth(ch, size)
  return width
}

export function fontSize(font) {
  const match = /(\d+(?:\.\d+)?)px/.exec(font)
  return match ? Number(match[1]) : 10
}

// The eight bytes every PNG starts with, as a binary string.
export const PNG_SIGNATURE = String.fromCharCode(137, 80, 78, 71, 13, 10, 26, 10)

/** What a fake data URL holds: "WxH" after the PNG signature, or null. */
export function fakePngSize(dataUrl) {
  const text = atob(String(dataUrl).split(',')[1] ?? '')
  return text.startsWith(PNG_SIGNATURE) ? text.slice(PNG_SIGNATURE.length) : null
}

export const canvasControl = {
  // When set, getContext answers null (a drawing facility that fails).
  failContext: false,
  // When set, pixel reads throw as on a canvas tainted by a foreign picture.
  taintOnRead: false,
  // The blob toBlob yields (undefined: a small PNG blob).
  blob: undefined,
  // The data URL toDataURL yields (undefined: base64 of the PNG signature and "WxH").
  dataUrl: undefined,
  contexts: [],
}

export class FakeContext {
  constructor(canvas) {
    this.canvas = canvas
    this.ops = []
    this.font = '10px sans-serif'
    this.fillStyle = '#000000'
    this.textAlign = 'start'
    this.textBaseline = 'alphabetic'
    this.stack = []
    this.path = null
  }
  measureText(text) {
    return { width: textWidth(String(text), fontSize(this.font)) }
  }
  fillText(text, x, y) {
    this.ops.push({
      op: 'text',
      text,
      x,
      y,
      font: this.font,
      fill: this.fillStyle,
      align: this.textAlign,
      baseline: this.textBaseline,
    })
  }
  fillRect(x, y, w, h) {
    this.ops.push({ op: 'rect', x, y, w, h, fill: this.fillStyle })
  }
  beginPath() {
    this.path = null
  }
  roundRect(x, y, w, h, r) {
    this.path = { x, y, w, h, r }
  }
  fill() {
    this.ops.push({ op: 'roundRect', ...this.path, fill: this.fillStyle })
  }
  drawImage(image, x, y, w, h) {
    this.ops.push({ op: 'image', image, x, y, w, h })
  }
  getImageData() {
    if (canvasControl.taintOnRead) {
      throw new DOMException('The operation is insecure.', 'SecurityError')
    }
    return { data: new Uint8ClampedArray(4) }
  }
  createLinearGradient(x0, y0, x1, y1) {
    return {
      x0,
      y0,
      x1,
      y1,
      stops: [],
      addColorStop(at, color) {
        this.stops.push([at, color])
      },
    }
  }
  save() {
    this.stack.push({ fillStyle: this.fillStyle, font: this.font, textAlign: this.textAlign })
  }
  restore() {
    Object.assign(this, this.stack.pop())
  }
  texts() {
    return this.ops.filter((o) => o.op === 'text')
  }
}

export function installFakeCanvas(proto = globalThis.HTMLCanvasElement.prototype) {
  proto.getContext = function getContext(kind) {
    if (kind !== '2d' || canvasControl.failContext) return null
    if (!this.__fake) {
      this.__fake = new FakeContext(this)
      canvasControl.contexts.push(this.__fake)
    }
    return this.__fake
  }
  proto.toDataURL = function toDataURL() {
    if (canvasControl.dataUrl !== undefined) return canvasControl.dataUrl
    return `data:image/png;base64,${btoa(`${PNG_SIGNATURE}${this.width}x${this.height}`)}`
  }
  proto.toBlob = function toBlob(callback) {
    const blob =
      canvasControl.blob === undefined
        ? new Blob([new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10])], { type: 'image/png' })
        : canvasControl.blob
    setTimeout(() => callback(blob), 0)
  }
}

/** The context a canvas drew with. */
export function contextOf(canvas) {
  return canvas.__fake
}

/**
 * Paints the rectangles drawn in `colour` inside the square (x, y, size) into a grey-scale
 * RGBA picture (white ground, black rectangles), as a QR reader wants it.
 */
export function rasterise(ops, x, y, size, colour) {
  const data = new Uint8ClampedArray(size * size * 4).fill(255)
  for (const o of ops) {
    if (o.op !== 'rect' || o.fill !== colour) continue
    for (let py = o.y; py < o.y + o.h; py++) {
      for (let px = o.x; px < o.x + o.w; px++) {
        const lx = px - x
        const ly = py - y
        if (lx < 0 || ly < 0 || lx >= size || ly >= size) continue
        const i = (ly * size + lx) * 4
        data[i] = data[i + 1] = data[i + 2] = 0
      }
    }
  }
  return data
}

installFakeCanvas()
