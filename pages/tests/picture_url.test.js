// @vitest-environment jsdom
// Message pictures reach the page only through the picture route, where the program measures
// them before anything decodes them: covers and the gallery by their address, body pictures in
// the sanitiser, whatever spelling or attribute would load one past it. (DOMPurify needs the
// faithful DOM.)
import { describe, expect, it } from 'vitest'
import { messagePictureUrl, pictureUrl } from '../src/picture_url.js'
import { sanitizeHtml } from '../src/reader/markdown.js'
import { viaAvatarRoute, viaPictureRoute, viaQrRoute } from './picture_route.js'

const body = (html) => {
  const box = document.createElement('div')
  box.innerHTML = sanitizeHtml(html)
  return box
}

describe('pictureUrl', () => {
  it.each([
    ['a web address', 'https://cdn.example.com/a.png', viaPictureRoute('https://cdn.example.com/a.png')],
    ['plain http, any case', 'HTTP://Example.com/a b.png', viaPictureRoute('http://example.com/a%20b.png')],
    [
      'a host in another script',
      'https://例子.测试/图.png',
      viaPictureRoute('https://xn--fsqu00a.xn--0zwm56d/%E5%9B%BE.png'),
    ],
    ['white space the URL parser drops', ' \thttps://e.cn/\na.png ', viaPictureRoute('https://e.cn/a.png')],
    ['a data: picture', 'data:image/png;base64,AAAA', viaPictureRoute('data:image/png;base64,AAAA')],
    ['a file of the pages', '/assets/icon.png', '/assets/icon.png'],
    ['the picture route itself', 'app://localhost/picture?src=x', 'app://localhost/picture?src=x'],
    ['a local file', 'file:///etc/passwd', null],
    ['a blob', 'blob:app://localhost/1', null],
    ['script', 'javascript:alert(1)', null],
    ['an address that does not parse', 'https://[::1/a.png', null],
    ['nothing', undefined, null],
  ])('%s', (_name, address, expected) => {
    expect(pictureUrl(address)).toBe(expected)
  })

  it('sends the avatar and a QR code through routes of their own', () => {
    expect(pictureUrl('https://e.cn/me.png', 'avatar')).toBe(viaAvatarRoute('https://e.cn/me.png'))
    expect(pictureUrl('http://svc/wechat/qr/1.svg', 'qr')).toBe(viaQrRoute('http://svc/wechat/qr/1.svg'))
    expect(messagePictureUrl('/avatars/1.png', 'https://svc', 'avatar')).toBe(
      viaAvatarRoute('https://svc/avatars/1.png'),
    )
  })

  it('joins a cover or gallery path to the server first, and leaves no address empty', () => {
    expect(messagePictureUrl('media/c.png', 'https://news.example.com/')).toBe(
      viaPictureRoute('https://news.example.com/media/c.png'),
    )
    expect(messagePictureUrl(null, 'https://news.example.com')).toBe('')
  })
})

describe('body pictures', () => {
  it.each([
    ['a picture', '<img src="https://e.cn/a.png">', 'img', { src: viaPictureRoute('https://e.cn/a.png') }],
    [
      'a picture with a source set',
      '<img src="https://e.cn/a.png" srcset="https://e.cn/huge.png 2x">',
      'img',
      { src: viaPictureRoute('https://e.cn/a.png'), srcset: null },
    ],
    [
      'a source of a picture element',
      '<picture><source srcset="https://e.cn/huge.png"><img src="https://e.cn/a.png"></picture>',
      'source',
      { srcset: null },
    ],
    [
      'a table background',
      '<table background="https://e.cn/huge.png"><tr><td>1</td></tr></table>',
      'table',
      { background: viaPictureRoute('https://e.cn/huge.png') },
    ],
    [
      'a cell background of another scheme',
      '<table><tr><td background="ftp://e.cn/a.png">1</td></tr></table>',
      'td',
      { background: null },
    ],
    [
      'a scheme behind a tab',
      '<img src="ht\ttps://e.cn/a.png">',
      'img',
      { src: viaPictureRoute('https://e.cn/a.png') },
    ],
  ])('%s', (_name, html, selector, expected) => {
    const element = body(html).querySelector(selector)
    expect(element).not.toBeNull()
    for (const [name, value] of Object.entries(expected)) expect(element.getAttribute(name)).toBe(value)
  })
})
