// Message pictures (covers, the gallery and the pictures in a body) load through the program's
// own scheme: the native side fetches each one and reads its size from the file before the web
// view decodes anything, so a small file that declares a huge picture shows as broken instead of
// taking the page's memory and holding it for seconds. Web and data: addresses go that way; an
// address without a scheme (a file of the pages) stays as it is, and any other scheme is dropped.

import { resolveMediaUrl } from './format.js'

// Each kind of picture has a route of its own, with bounds of its own.
const ROUTES = { picture: '/picture?src=', avatar: '/avatar?src=', qr: '/qr-code?src=' }

// What the URL parser ignores: C0 controls and spaces around an address, tabs and line breaks
// inside it. The scheme is read the way the parser will read it.
// eslint-disable-next-line no-control-regex -- the control characters are what it looks for
const EDGE_NOISE = /^[\u0000-\u0020]+|[\u0000-\u0020]+$/g
const INNER_NOISE = /[\t\n\r]/g
const SCHEME = /^([A-Za-z][A-Za-z0-9+.-]*):/

/**
 * The address a picture is shown from: the route of its kind ('picture' for a message's, 'avatar'
 * or 'qr') for http, https and data: addresses, the address itself for one without a scheme or on
 * the pages' own scheme, and null (nothing is loaded) for anything else.
 */
export function pictureUrl(address, kind = 'picture') {
  if (typeof address !== 'string') return null
  const route = ROUTES[kind]
  const text = address.replace(EDGE_NOISE, '').replace(INNER_NOISE, '')
  const scheme = SCHEME.exec(text)?.[1].toLowerCase()
  if (scheme === undefined || scheme === 'app') return address
  if (scheme === 'data') return route + encodeURIComponent(text)
  if (scheme !== 'http' && scheme !== 'https') return null
  try {
    // As the browser would request it: the host in ASCII, the path escaped.
    return route + encodeURIComponent(new URL(text).href)
  } catch {
    // Not an address the browser could load either.
    return null
  }
}

/**
 * A picture the service names (a cover or gallery picture, the avatar, a QR code: `kind` as for
 * pictureUrl), joined to the server's address first; empty for none.
 */
export function messagePictureUrl(address, baseUrl, kind = 'picture') {
  const resolved = resolveMediaUrl(address, baseUrl)
  return resolved ? (pictureUrl(resolved, kind) ?? '') : ''
}

/**
 * Sends a sanitised body element's pictures through the picture route: `src` of a picture, the
 * legacy `background` attribute of tables and cells. `srcset` (on a picture or its `source`) is
 * dropped, as the route takes one address; the picture's `src` stays.
 */
export function routeBodyPictures(node) {
  if (!node.hasAttribute) return
  if (node.localName === 'img' || node.localName === 'source') node.removeAttribute('srcset')
  for (const name of ['src', 'background']) {
    if (name === 'src' && node.localName !== 'img') continue
    if (!node.hasAttribute(name)) continue
    const routed = pictureUrl(node.getAttribute(name))
    if (routed === null) node.removeAttribute(name)
    else node.setAttribute(name, routed)
  }
}
