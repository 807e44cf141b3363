// The pictures a part of the page was still waiting for are given up when that part goes: the
// engine itself would wait for each until it came.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeBridge } from './fake_bridge.js'
import { dropWhenGone, unfinishedPictures } from '../src/picture_drop.js'
import { viaAvatarRoute, viaPictureRoute } from './picture_route.js'

const address = (route) => new URL(route, 'app://localhost/').href

// A picture of the page, `arrived` or still on its way.
function picture(parent, src, arrived = false) {
  const img = document.createElement('img')
  img.setAttribute('src', src)
  Object.defineProperty(img, 'complete', { value: arrived })
  Object.defineProperty(img, 'src', { value: address(src) })
  parent.append(img)
  return img
}

const drops = () => fakeBridge.calls.filter((c) => c.cmd === 'plugin:picture|drop').map((c) => c.args.address)

beforeEach(() => {
  fakeBridge.reset()
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
  document.body.replaceChildren()
})

describe('dropWhenGone', () => {
  it('gives up what the part was still waiting for, unless the page shows it elsewhere', async () => {
    const reader = document.createElement('article')
    const card = document.createElement('article')
    document.body.append(reader, card)
    picture(reader, viaPictureRoute('https://e.cn/cover.png'))
    picture(reader, viaPictureRoute('https://e.cn/body.png'))
    picture(reader, viaPictureRoute('https://e.cn/body.png'))
    picture(reader, viaPictureRoute('https://e.cn/shown.png'), true)
    picture(reader, viaPictureRoute('https://e.cn/also-in-a-card.png'))
    picture(reader, '/assets/icon.png')
    picture(card, viaPictureRoute('https://e.cn/also-in-a-card.png'))
    picture(card, viaAvatarRoute('https://e.cn/me.png'))
    expect(unfinishedPictures(reader)).toHaveLength(3)

    // The reader may still fade out when the drop goes: its own pictures do not count.
    dropWhenGone(reader)
    expect(drops()).toEqual([])
    await vi.runAllTimersAsync()
    expect(drops()).toEqual([
      address(viaPictureRoute('https://e.cn/body.png')),
      address(viaPictureRoute('https://e.cn/cover.png')),
    ])
  })

  it('asks nothing when everything came', async () => {
    const card = document.createElement('article')
    picture(card, viaPictureRoute('https://e.cn/cover.png'), true)
    dropWhenGone(card)
    dropWhenGone(null)
    await vi.runAllTimersAsync()
    expect(drops()).toEqual([])
  })
})
