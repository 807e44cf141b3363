// The new-message sounds: a short synthesised chime (three tones when urgent) or one of two
// recorded voice cues, at most one every 800 ms.
import { soundChoice, soundEnabled } from './prefs.js'

export const SOUND_GAP_MS = 800
export const VOICE_VOLUME = 0.9
export const VOICE_CUES = {
  boy: '/assets/newmessagesboy.mp3',
  girl: '/assets/newmessagesgirl.mp3',
}

export const CHIME_TONE = 880
export const URGENT_TONES = [740, 560, 740]
export const TONE_STEP = 0.18
export const TONE_LENGTH = 0.16
export const PEAK_GAIN = 0.16
const TONE_LEAD = 0.02
// Each tone rises to its peak in 20 ms and falls back by 140 ms (exponentially, both ways).
const TONE_RISE = 0.02
const TONE_FALL = 0.14
const QUIET_GAIN = 0.0001

let lastSoundAt = 0
let audioContext = null
let soundsPlaying = 0

// Audio promises may reject (a refused playback, a closed device); nothing waits for them.
function quietly(result) {
  if (result && typeof result.catch === 'function') {
    result.catch(() => {
      // A sound that cannot play is simply not heard.
    })
  }
}

function contextClass() {
  return globalThis.AudioContext ?? globalThis.webkitAudioContext ?? null
}

/** The one audio context of the page, running; null where the web view has none. */
function runningContext() {
  const AudioContextClass = contextClass()
  if (!AudioContextClass) return null
  if (!audioContext) audioContext = new AudioContextClass()
  if (audioContext.state === 'suspended') quietly(audioContext.resume())
  return audioContext
}

// A running context keeps the audio device busy even in silence: it rests once the last sound
// has ended (the next sound resumes it).
function restAfter(context, node) {
  soundsPlaying += 1
  node.onended = () => {
    soundsPlaying -= 1
    if (soundsPlaying === 0 && context.state === 'running') quietly(context.suspend())
  }
}

// The chime's samples, written once per context and kind: a source node reading a buffer is the
// one node a sound then costs. Oscillator and gain nodes made for every chime stay in the web
// process long after they have played (about 10 KB each chime, growing for good at one message
// a second).
const chimeBuffers = new WeakMap()

function toneGain(t) {
  if (t < TONE_RISE) return QUIET_GAIN * (PEAK_GAIN / QUIET_GAIN) ** (t / TONE_RISE)
  if (t < TONE_FALL) return PEAK_GAIN * (QUIET_GAIN / PEAK_GAIN) ** ((t - TONE_RISE) / (TONE_FALL - TONE_RISE))
  return QUIET_GAIN
}

function chimeBuffer(context, urgent) {
  let kinds = chimeBuffers.get(context)
  if (!kinds) {
    kinds = new Map()
    chimeBuffers.set(context, kinds)
  }
  let buffer = kinds.get(urgent)
  if (!buffer) {
    const tones = urgent ? URGENT_TONES : [CHIME_TONE]
    const rate = context.sampleRate
    const length = Math.ceil((TONE_STEP * (tones.length - 1) + TONE_LENGTH) * rate)
    buffer = context.createBuffer(1, length, rate)
    const samples = buffer.getChannelData(0)
    tones.forEach((frequency, k) => {
      const first = Math.round(TONE_STEP * k * rate)
      const count = Math.min(Math.round(TONE_LENGTH * rate), length - first)
      for (let i = 0; i < count; i++) {
        const t = i / rate
        samples[first + i] += toneGain(t) * Math.sin(2 * Math.PI * frequency * t)
      }
    })
    kinds.set(urgent, buffer)
  }
  return buffer
}

/** The synthesised chime: one 880 Hz tone, or 740, 560, 740 Hz when urgent. */
export function playChime(urgent) {
  try {
    const context = runningContext()
    if (!context) return
    const source = context.createBufferSource()
    source.buffer = chimeBuffer(context, urgent)
    source.connect(context.destination)
    source.start(context.currentTime + TONE_LEAD)
    restAfter(context, source)
  } catch {
    // no sound, nothing else
  }
}

// The voice cues play through the audio context, decoded once each. A media element per cue
// would build a media pipeline every time, and WebKitGTK's media player can deadlock the
// page's main thread while it starts one on a busy machine: the window would freeze for good.
// Where there is no audio context, or a cue cannot be fetched or decoded, a media element
// plays it from its address.
const cueBuffers = new Map()

function cueBuffer(context, which) {
  let buffer = cueBuffers.get(which)
  if (!buffer) {
    buffer = Promise.resolve()
      .then(() => fetch(VOICE_CUES[which]))
      .then((response) => {
        if (!response.ok) throw new Error(`HTTP ${response.status}`)
        return response.arrayBuffer()
      })
      .then((bytes) => context.decodeAudioData(bytes))
    cueBuffers.set(which, buffer)
    // Not kept when it failed: the next cue asks again.
    buffer.catch(() => cueBuffers.delete(which))
  }
  return buffer
}

// One volume node for every cue of a context, for the same reason as the chime's buffers.
const voiceGains = new WeakMap()

function voiceGain(context) {
  let gain = voiceGains.get(context)
  if (!gain) {
    gain = context.createGain()
    gain.gain.value = VOICE_VOLUME
    gain.connect(context.destination)
    voiceGains.set(context, gain)
  }
  return gain
}

function playCueElement(which) {
  const element = new Audio(VOICE_CUES[which])
  element.volume = VOICE_VOLUME
  quietly(element.play())
}

/** One of the recorded cues: the male voice for "boy", the female voice otherwise. */
export function playVoiceCue(choice) {
  const which = choice === 'boy' ? 'boy' : 'girl'
  return Promise.resolve()
    .then(() => {
      const AudioContextClass = contextClass()
      if (!AudioContextClass) return playCueElement(which)
      if (!audioContext) audioContext = new AudioContextClass()
      const context = audioContext
      return cueBuffer(context, which).then(
        (buffer) => {
          if (context.state === 'suspended') quietly(context.resume())
          const source = context.createBufferSource()
          source.buffer = buffer
          source.connect(voiceGain(context))
          source.start()
          restAfter(context, source)
        },
        () => playCueElement(which),
      )
    })
    .catch(() => {
      // a refused or failed playback is ignored
    })
}

export function playSound(choice, urgent) {
  if (choice === 'system') playChime(urgent)
  else playVoiceCue(choice)
}

/** The chosen sound, when sound is on and the last one is at least 800 ms ago. */
export function playAlertSound(urgent) {
  if (!soundEnabled.value) return
  const now = Date.now()
  if (now - lastSoundAt < SOUND_GAP_MS) return
  lastSoundAt = now
  playSound(soundChoice.value, urgent)
}

/** Plays a choice for the user to hear, whatever the sound switch and the 800 ms rule say. */
export function previewSound(choice = soundChoice.value) {
  playSound(choice, false)
}
