import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick } from 'vue'
import { fakeBridge } from './fake_bridge.js'
import App from '../src/App.vue'

vi.mock('../src/bridge.js', () => import('./fake_bridge.js'))

const signedOut = { server_url: 'https://s.example', logged_in: false, username: '' }
let app
let root

function answerAfter(ms, settle) {
  return () => new Promise((resolve, reject) => setTimeout(() => settle(resolve, reject), ms))
}

function mount() {
  root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp(App)
  app.mount(root)
}

const finishCalls = () => fakeBridge.callsOf('finish_splash').length

beforeEach(() => {
  fakeBridge.reset()
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance', 'Date'] })
})

afterEach(() => {
  app?.unmount()
  root?.remove()
  vi.useRealTimers()
})

describe('boot', () => {
  it('shows the boot screen and asks for the session once', async () => {
    fakeBridge.answer('get_session', answerAfter(200, (ok) => ok(signedOut)))
    mount()
    await nextTick()

    const screen = root.querySelector('.boot-screen')
    expect(screen).not.toBeNull()
    expect(screen.querySelector('.spinner')).not.toBeNull()
    expect(screen.querySelector('p').textContent).toBe('正在启动…')
    expect(fakeBridge.callsOf('get_session')).toEqual([{ cmd: 'get_session', args: {} }])
  })

  // The splash closes once the session has answered, never before 1,100 ms after set-up.
  it.each([
    ['a fast answer waits for 1,100 ms', 200, (ok) => ok(signedOut), 1100],
    ['a slow answer closes at once', 3000, (ok) => ok(signedOut), 3000],
    ['a failed answer still closes', 300, (_ok, fail) => fail('网络错误'), 1100],
    ['an answer at the limit', 1100, (ok) => ok(signedOut), 1100],
  ])('%s', async (_name, answerMs, settle, closeMs) => {
    fakeBridge.answer('get_session', answerAfter(answerMs, settle))
    mount()

    await vi.advanceTimersByTimeAsync(closeMs - 1)
    expect(finishCalls()).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(finishCalls()).toBe(1)

    // Once per page life.
    await vi.advanceTimersByTimeAsync(20000)
    expect(finishCalls()).toBe(1)
  })

  it('ignores a failing finish_splash', async () => {
    fakeBridge.answer('get_session', signedOut)
    fakeBridge.answer('finish_splash', () => {
      throw 'Command finish_splash not found'
    })
    mount()
    await vi.advanceTimersByTimeAsync(1100)
    expect(finishCalls()).toBe(1)
    expect(root.querySelector('.boot-screen')).not.toBeNull()
  })
})
