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
let chimesPlaying = 0

// Audio promises may reject (a refused playback, a closed device); nothing waits for them.
function quietly(result) {
  if (result && typeof result.catch === 'function') result.catch(() => {})
}

function contextClass() {
  return globalThis.AudioContext ?? globalThis.webkitAudioContext ?? null
}

/** The synthesised chime: one 880 Hz tone, or 740, 560, 740 Hz when urgent. */
export function playChime(urgent) {
  try {
    const AudioContextClass = contextClass()
    if (!AudioContextClass) return
    if (!audioContext) audioContext = new AudioContextClass()
    const context = audioContext
    if (context.state === 'suspended') quietly(context.resume())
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
    // A running context keeps the audio device busy even in silence: let it rest once the
    // last chime has ended (the next chime resumes it).
    if (last) {
      chimesPlaying += 1
      last.onended = () => {
        chimesPlaying -= 1
        if (chimesPlaying === 0 && context.state === 'running') quietly(context.suspend())
      }
    }
  } catch {
    // no sound, nothing else
  }
}

// The web view's media player (GStreamer) reads http, https and blob addresses but not the
// page's own app:// ones: a cue plays from a blob of its bytes, fetched once. Where the fetch
// fails the plain address is tried.
const cueSources = new Map()

function cueSource(which) {
  let source = cueSources.get(which)
  if (!source) {
    source = Promise.resolve()
      .then(() => fetch(VOICE_CUES[which]))
      .then((response) => {
        if (!response.ok) throw new Error(`HTTP ${response.status}`)
        return response.blob()
      })
      .then((blob) => URL.createObjectURL(blob))
    cueSources.set(which, source)
    // Not kept when it failed: the next cue asks again.
    source.catch(() => cueSources.delete(which))
  }
  return source.catch(() => VOICE_CUES[which])
}

/** One of the recorded cues: the male voice for "boy", the female voice otherwise. */
export function playVoiceCue(choice) {
  const which = choice === 'boy' ? 'boy' : 'girl'
  return cueSource(which)
    .then((source) => {
      const element = new Audio(source)
      element.volume = VOICE_VOLUME
      quietly(element.play())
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
