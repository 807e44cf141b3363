// The stylesheet picks its font stack and text scale from the html element's data-platform.

/** Maps a user-agent text to "windows", "macos", "linux" or "other" (first match wins). */
export function detectPlatform(userAgent) {
  const ua = String(userAgent ?? '').toLowerCase()
  if (ua.includes('windows')) return 'windows'
  if (ua.includes('mac os x') || ua.includes('macintosh')) return 'macos'
  if (ua.includes('linux') || ua.includes('x11')) return 'linux'
  return 'other'
}

/** Sets data-platform on the html element; returns the value set. */
export function markPlatform(doc = document, userAgent = navigator.userAgent) {
  const platform = detectPlatform(userAgent)
  doc.documentElement.dataset.platform = platform
  return platform
}
