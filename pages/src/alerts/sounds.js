// The new-message sounds: a short synthesised chime (three tones when urgent) or one of two
// recorded voice cues, at most one every 800 ms.
import { soundChoice, soundEnabled } from './prefs.js'

export const SOUND_GAP_MS = 800
export const VOICE_VOLUME = 0.9
export const VOICE_CUES = {
  boy: '/assets/newmessagesboy.mp3',
  girl: '/assets/newmessagesgirl.mp3',
}

const TONE_STEP = 0.18
const TONE_LEAD = 0.02
const PEAK_GAIN = 0.16
const QUIET_GAIN = 0.0001

let lastSoundAt = 0
let audioContext = null
let soundsPlaying = 0

// Audio promises may reject (a refused playback, a closed device); nothing waits for them.
function quietly(result) {
  if (result && typeof result.catch === 'function') result.catch(() => {})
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

/** The synthesised chime: one 880 Hz tone, or 740, 560, 740 Hz when urgent. */
export function playChime(urgent) {
  try {
    const context = runningContext()
    if (!context) return
    const base = context.currentTime + TONE_LEAD
    const tones = urgent ? [740, 560, 740] : [880]
    let last = null
    tones.forEach((frequency, k) => {
      const start = base + TONE_STEP * k
      const oscillator = context.createOscillator()
      const gain = context.createGain()
      oscillator.type = 'sine'
      oscillator.frequency.value = frequency
      oscillator.connect(gain)
      gain.connect(context.destination)
      gain.gain.setValueAtTime(QUIET_GAIN, start)
      gain.gain.exponentialRampToValueAtTime(PEAK_GAIN, start + 0.02)
      gain.gain.exponentialRampToValueAtTime(QUIET_GAIN, start + 0.14)
      oscillator.start(start)
      oscillator.stop(start + 0.16)
      last = oscillator
    })
    if (last) restAfter(context, last)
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
          const gain = context.createGain()
          gain.gain.value = VOICE_VOLUME
          source.connect(gain)
          gain.connect(context.destination)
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
