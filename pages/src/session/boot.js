// Page start: apply the stored preferences if they come quickly, then mount the root. Nothing
// that fails here may keep the page from mounting.
import { createApp } from 'vue'
import { commandApi } from '../api.js'
import { setCustomColor, applyTheme } from '../theme/theme.js'
import { applySoundChoice, applyBubblePreference } from '../alerts/prefs.js'
import { applyChannelOrder } from '../stores/channels.js'

export const PREFERENCES_WAIT_MS = 1500

const TIMED_OUT = Symbol('timed out')

/** Resolves with the Preferences record, or null when it failed or took longer than the wait. */
export async function fetchPreferences(waitMs = PREFERENCES_WAIT_MS) {
  let timer
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve(TIMED_OUT), waitMs)
  })
  try {
    const winner = await Promise.race([commandApi.getPreferences(), timeout])
    return winner === TIMED_OUT || winner === null || typeof winner !== 'object' ? null : winner
  } catch {
    return null
  } finally {
    clearTimeout(timer)
  }
}

/** Applies a Preferences record; the colour goes first so a "custom" theme draws in it. */
export function applyPreferences(prefs) {
  setCustomColor(prefs.custom_color)
  applyTheme(prefs.theme)
  applySoundChoice(prefs.sound_choice)
  applyChannelOrder(Array.isArray(prefs.channel_order) ? prefs.channel_order : [])
  applyBubblePreference(prefs.bubble_enabled ?? true)
}

export async function bootApp(rootComponent, selector = '#app') {
  try {
    const prefs = await fetchPreferences()
    if (prefs) applyPreferences(prefs)
  } catch (err) {
    console.error('applying the stored preferences failed:', err)
  }
  const app = createApp(rootComponent)
  app.mount(selector)
  return app
}
