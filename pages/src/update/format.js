// Texts of the update dialog.

/** Release-note lines without bullets and blank lines. */
export function noteLines(body) {
  return String(body ?? '')
    .split('\n')
    .map((line) => line.replace(/^\s*[-*]?\s*/, '').trim())
    .filter((line) => line !== '')
}

const two = (n) => String(n).padStart(2, '0')

/** A release date as local year-month-day, or empty text when absent or unreadable. */
export function releaseDate(date) {
  if (!date) return ''
  const t = new Date(date)
  if (Number.isNaN(t.getTime())) return ''
  return `${String(t.getFullYear()).padStart(4, '0')}-${two(t.getMonth() + 1)}-${two(t.getDate())}`
}

export function progressText(progress) {
  if (progress === null || progress === undefined) return '正在下载更新包…'
  if (progress >= 100) return '下载完成，正在启动安装…'
  return `正在下载更新包 ${progress}%`
}
