// The bytes of a PNG data URL, as the poster's preview holds it ("data:image/png;base64,...").

const PREFIX = 'data:image/png;base64,'

/** The base64 text of a PNG data URL; throws "导出图片失败" for any other text. */
export function base64OfPngDataUrl(dataUrl) {
  if (typeof dataUrl !== 'string' || !dataUrl.startsWith(PREFIX)) throw new Error('导出图片失败')
  return dataUrl.slice(PREFIX.length)
}

/** The bytes of base64 text (a Uint8Array); throws "导出图片失败" when it is not base64. */
export function decodeBase64(text) {
  try {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text)
    const binary = atob(text)
    const bytes = new Uint8Array(binary.length)
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
    return bytes
  } catch {
    throw new Error('导出图片失败')
  }
}
