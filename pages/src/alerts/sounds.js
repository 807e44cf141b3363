// The new-message sounds: a short synthesised chime (three tones when urgent) or one of two
// recorded voice cues, at most one every 800 ms. The program plays them on a thread of its own:
// the web view's audio output held the page's main thread for a second or more while it
// started (several on a busy machine), and the page, with the message's toast, stood still.
import { playSound as playNativeSound } from '../bridge.js'
import { soundChoice, soundEnabled } from './prefs.js'

export const SOUND_GAP_MS = 800

let lastSoundAt = 0

/** The sound the program plays for a choice: the chime (urgent or not) or a voice cue. */
export function soundName(choice, urgent) {
  if (choice === 'system') return urgent ? 'urgent' : 'chime'
  // The female voice for any choice but "boy".
  return choice === 'boy' ? 'boy' : 'girl'
}

export function playSound(choice, urgent) {
  playNativeSound(soundName(choice, urgent)).catch(() => {
    // a sound that cannot play is simply not heard
  })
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
