// The one audio player of the page. The sidebar's now-playing dock and the reader's per-message
// players all drive this single media element, so only one message's audio plays at a time and
// it keeps playing after the reader closes.
import { computed, markRaw, reactive } from 'vue'

export const DEFAULT_VOLUME = 0.8

function createElement() {
  if (typeof document === 'undefined') return null
  const element = document.createElement('audio')
  element.preload = 'metadata'
  element.volume = DEFAULT_VOLUME
  return markRaw(element)
}

export const audioPlayerState = reactive({
  audioElement: createElement(),
  /** {id, title, name, size, src} of the loaded audio, or null */
  currentTrack: null,
  audioPlaying: false,
  audioPosition: 0,
  audioDuration: 0,
  audioVolume: DEFAULT_VOLUME,
  /** the track the user chose to keep playing after closing the reader */
  backgroundTrackId: null,
})

/** Percent of the track played, 0 while the duration is unknown. */
export const audioProgress = computed(() => {
  const { audioPosition, audioDuration } = audioPlayerState
  if (!(audioDuration > 0)) return 0
  return Math.min(100, (audioPosition / audioDuration) * 100)
})

const finiteOrZero = (value) => (Number.isFinite(value) ? value : 0)

function watchElement(element) {
  if (!element) return
  element.addEventListener('timeupdate', () => {
    audioPlayerState.audioPosition = finiteOrZero(element.currentTime)
  })
  element.addEventListener('durationchange', () => {
    audioPlayerState.audioDuration = finiteOrZero(element.duration)
  })
  element.addEventListener('play', () => {
    audioPlayerState.audioPlaying = true
  })
  element.addEventListener('pause', () => {
    audioPlayerState.audioPlaying = false
  })
  element.addEventListener('ended', () => {
    audioPlayerState.audioPlaying = false
    audioPlayerState.audioPosition = 0
  })
  element.addEventListener('error', () => {
    audioPlayerState.audioPlaying = false
  })
}

watchElement(audioPlayerState.audioElement)

// A refused playback (autoplay policy, a broken address) only leaves the player paused.
function startPlayback(element) {
  try {
    const played = element.play()
    if (played && typeof played.catch === 'function') {
      played.catch(() => {
        // the player just stays paused; see above
      })
    }
  } catch {
    // ignored, as above
  }
}

export function isCurrentTrack(audioId) {
  const track = audioPlayerState.currentTrack
  return track !== null && track.id === audioId
}

/** Plays an audio record from `address`; the current track toggles between play and pause. */
export function playTrack(audio, address, title) {
  if (isCurrentTrack(audio?.id)) {
    togglePlayback()
    return
  }
  const element = audioPlayerState.audioElement
  audioPlayerState.currentTrack = {
    id: audio.id,
    title,
    name: audio.name,
    size: audio.size,
    src: address,
  }
  audioPlayerState.audioPosition = 0
  audioPlayerState.audioDuration = 0
  audioPlayerState.backgroundTrackId = null
  if (!element) return
  element.src = address
  startPlayback(element)
}

export function togglePlayback() {
  const element = audioPlayerState.audioElement
  if (!audioPlayerState.currentTrack || !element) return
  if (element.paused) startPlayback(element)
  else element.pause()
}

/** Seeks to a fraction (0..1) of the track. */
export function seekAudio(fraction) {
  const element = audioPlayerState.audioElement
  if (!audioPlayerState.currentTrack || !element || !(audioPlayerState.audioDuration > 0)) return
  const clamped = Math.min(1, Math.max(0, Number(fraction) || 0))
  element.currentTime = clamped * audioPlayerState.audioDuration
}

// Keys of a seek bar (the slider pattern): the arrows step 5 s, Home and End go to either end.
const SEEK_STEP_S = 5

/** Seeks the loaded track for a key pressed on its seek bar; answers whether the key was used. */
export function seekByKey(event) {
  const element = audioPlayerState.audioElement
  const duration = audioPlayerState.audioDuration
  if (!audioPlayerState.currentTrack || !element || !(duration > 0)) return false
  if (event.altKey || event.ctrlKey || event.metaKey) return false
  const now = finiteOrZero(element.currentTime)
  const targets = {
    ArrowLeft: now - SEEK_STEP_S,
    ArrowDown: now - SEEK_STEP_S,
    ArrowRight: now + SEEK_STEP_S,
    ArrowUp: now + SEEK_STEP_S,
    Home: 0,
    End: duration,
  }
  if (!(event.key in targets)) return false
  event.preventDefault()
  seekAudio(targets[event.key] / duration)
  return true
}

export function setAudioVolume(value) {
  const volume = Math.min(1, Math.max(0, Number(value) || 0))
  audioPlayerState.audioVolume = volume
  const element = audioPlayerState.audioElement
  if (!element) return
  element.volume = volume
  element.muted = volume === 0
}

export function stopAudio() {
  const element = audioPlayerState.audioElement
  if (element) {
    element.pause()
    element.removeAttribute('src')
    element.load()
  }
  audioPlayerState.currentTrack = null
  audioPlayerState.backgroundTrackId = null
  audioPlayerState.audioPlaying = false
  audioPlayerState.audioPosition = 0
  audioPlayerState.audioDuration = 0
}

/** Closing the reader on this audio would cut it off (the user has not chosen to keep it). */
export function needsCloseConfirm(audioId) {
  const track = audioPlayerState.currentTrack
  if (!audioPlayerState.audioPlaying || !track) return false
  if (audioId === undefined || audioId === null) return false
  return audioId === track.id && audioPlayerState.backgroundTrackId !== track.id
}

export function keepPlayingInBackground() {
  const track = audioPlayerState.currentTrack
  if (track) audioPlayerState.backgroundTrackId = track.id
}
