// The shared audio player: one element, its events mirrored into the state, and the operations
// the playbar, the reader's players and sign-out use.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import {
  audioPlayerState as player,
  audioProgress,
  isCurrentTrack,
  keepPlayingInBackground,
  needsCloseConfirm,
  playTrack,
  seekAudio,
  seekByKey,
  setAudioVolume,
  stopAudio,
  togglePlayback,
} from '../../src/feed/audio.js'

const element = player.audioElement
const track = { id: 'a1', url: '/media/a.wav', name: 'a.wav', size: 2048, mime: 'audio/wav' }
const other = { id: 'a2', url: '/media/b.wav', name: 'b.wav', size: 10, mime: 'audio/wav' }

// The element plays as a browser would: play and pause flip `paused` and send their events.
let refusePlay = false
function fakePlayback() {
  let paused = true
  Object.defineProperty(element, 'paused', { configurable: true, get: () => paused })
  element.play = vi.fn(() => {
    if (refusePlay) return Promise.reject(new DOMException('not allowed', 'NotAllowedError'))
    paused = false
    element.dispatchEvent(new Event('play'))
    return Promise.resolve()
  })
  element.pause = vi.fn(() => {
    if (!paused) {
      paused = true
      element.dispatchEvent(new Event('pause'))
    }
  })
  element.load = vi.fn()
}

function setMedia({ currentTime, duration }) {
  if (duration !== undefined) {
    Object.defineProperty(element, 'duration', { configurable: true, value: duration })
    element.dispatchEvent(new Event('durationchange'))
  }
  if (currentTime !== undefined) {
    Object.defineProperty(element, 'currentTime', {
      configurable: true,
      writable: true,
      value: currentTime,
    })
    element.dispatchEvent(new Event('timeupdate'))
  }
}

// Back to the element's own duration and time (nothing loaded).
function clearMedia() {
  delete element.duration
  delete element.currentTime
}

beforeEach(() => {
  clearMedia()
  refusePlay = false
  fakePlayback()
  stopAudio()
  setAudioVolume(0.8)
})

describe('audio player', () => {
  it('starts with one element that preloads metadata at volume 0.8', () => {
    expect(element.tagName).toBe('AUDIO')
    expect(element.preload).toBe('metadata')
    expect(player.audioVolume).toBe(0.8)
    expect(element.volume).toBeCloseTo(0.8)
  })

  it('loads and plays a track, then toggles it on a second play', () => {
    playTrack(track, 'http://s/media/a.wav', '早间播报')
    expect(player.currentTrack).toEqual({
      id: 'a1',
      title: '早间播报',
      name: 'a.wav',
      size: 2048,
      src: 'http://s/media/a.wav',
    })
    expect(element.src).toBe('http://s/media/a.wav')
    expect(player.audioPlaying).toBe(true)
    expect(isCurrentTrack('a1')).toBe(true)
    expect(isCurrentTrack('a2')).toBe(false)

    playTrack(track, 'http://s/media/a.wav', '早间播报')
    expect(player.audioPlaying).toBe(false)
    expect(element.play).toHaveBeenCalledTimes(1)
    togglePlayback()
    expect(player.audioPlaying).toBe(true)
  })

  it('replaces the loaded track and forgets its position and background choice', () => {
    playTrack(track, 'http://s/a', 'A')
    setMedia({ duration: 100, currentTime: 40 })
    keepPlayingInBackground()
    clearMedia()
    playTrack(other, 'http://s/b', 'B')
    expect(player.currentTrack.id).toBe('a2')
    expect(player.audioPosition).toBe(0)
    expect(player.audioDuration).toBe(0)
    expect(player.backgroundTrackId).toBe(null)
    expect(element.src).toBe('http://s/b')
  })

  it('mirrors the element: position, duration, progress, end and error', () => {
    playTrack(track, 'http://s/a', 'A')
    setMedia({ duration: 200, currentTime: 50 })
    expect(player.audioPosition).toBe(50)
    expect(audioProgress.value).toBe(25)
    setMedia({ currentTime: 250 })
    expect(audioProgress.value).toBe(100)
    setMedia({ duration: Number.POSITIVE_INFINITY })
    expect(player.audioDuration).toBe(0)
    expect(audioProgress.value).toBe(0)

    element.dispatchEvent(new Event('ended'))
    expect(player.audioPlaying).toBe(false)
    expect(player.audioPosition).toBe(0)

    element.play()
    element.dispatchEvent(new Event('error'))
    expect(player.audioPlaying).toBe(false)
  })

  it('ignores a refused playback', async () => {
    refusePlay = true
    expect(() => playTrack(track, 'http://s/a', 'A')).not.toThrow()
    await Promise.resolve()
    expect(player.currentTrack.id).toBe('a1')
    expect(player.audioPlaying).toBe(false)
  })

  it.each([
    [0.5, 60],
    [-1, 0],
    [2, 120],
  ])('seeks to fraction %s of the track', (fraction, seconds) => {
    playTrack(track, 'http://s/a', 'A')
    setMedia({ duration: 120, currentTime: 10 })
    seekAudio(fraction)
    expect(element.currentTime).toBe(seconds)
  })

  it.each([
    ['ArrowRight', 45],
    ['ArrowUp', 45],
    ['ArrowLeft', 35],
    ['ArrowDown', 35],
    ['Home', 0],
    ['End', 120],
  ])('seeks by key from the seek bar: %s', (key, seconds) => {
    playTrack(track, 'http://s/a', 'A')
    setMedia({ duration: 120, currentTime: 40 })
    const event = new KeyboardEvent('keydown', { key, cancelable: true })
    expect(seekByKey(event)).toBe(true)
    expect(event.defaultPrevented).toBe(true)
    expect(element.currentTime).toBe(seconds)
  })

  it.each([
    ['a key a seek bar does not use', { key: 'a' }, { duration: 120, currentTime: 40 }],
    ['a key with a modifier', { key: 'ArrowRight', ctrlKey: true }, { duration: 120, currentTime: 40 }],
    ['an unknown duration', { key: 'ArrowRight' }, { currentTime: 40 }],
  ])('leaves %s alone', (_name, init, media) => {
    playTrack(track, 'http://s/a', 'A')
    setMedia(media)
    const event = new KeyboardEvent('keydown', { cancelable: true, ...init })
    expect(seekByKey(event)).toBe(false)
    expect(event.defaultPrevented).toBe(false)
    expect(element.currentTime).toBe(40)
  })

  it('does not seek without a track or a known duration', () => {
    setMedia({ currentTime: 5 })
    seekAudio(0.5)
    expect(element.currentTime).toBe(5)
    playTrack(track, 'http://s/a', 'A')
    seekAudio(0.5)
    expect(element.currentTime).toBe(5)
  })

  it.each([
    [0.3, 0.3, false],
    [0, 0, true],
    [-0.5, 0, true],
    [1.7, 1, false],
  ])('sets volume %s as %s (muted %s)', (value, volume, muted) => {
    setAudioVolume(value)
    expect(player.audioVolume).toBe(volume)
    expect(element.volume).toBeCloseTo(volume)
    expect(element.muted).toBe(muted)
  })

  it('stops: pauses, drops the source and clears the state', () => {
    playTrack(track, 'http://s/a', 'A')
    setMedia({ duration: 30, currentTime: 12 })
    keepPlayingInBackground()
    stopAudio()
    expect(element.pause).toHaveBeenCalled()
    expect(element.hasAttribute('src')).toBe(false)
    expect(element.load).toHaveBeenCalled()
    expect(player.currentTrack).toBe(null)
    expect(player.backgroundTrackId).toBe(null)
    expect(player.audioPlaying).toBe(false)
    expect(player.audioPosition).toBe(0)
    expect(player.audioDuration).toBe(0)
  })

  it('asks before closing only while this audio plays and was not kept', () => {
    expect(needsCloseConfirm('a1')).toBe(false) // nothing loaded
    playTrack(track, 'http://s/a', 'A')
    expect(needsCloseConfirm('a1')).toBe(true)
    expect(needsCloseConfirm('a2')).toBe(false)
    expect(needsCloseConfirm()).toBe(false)
    keepPlayingInBackground()
    expect(player.backgroundTrackId).toBe('a1')
    expect(needsCloseConfirm('a1')).toBe(false)
    playTrack(track, 'http://s/a', 'A') // the same track: pauses
    expect(needsCloseConfirm('a1')).toBe(false)
  })
})
