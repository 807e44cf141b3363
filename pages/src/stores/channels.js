// The channel list and the user's order of it. The alerts read the list for channel names, so
// this module imports no other store but the toasts.
import { computed, ref } from 'vue'
import { commandApi } from '../api.js'
import { showSaveError } from './ui.js'

export const channels = ref([])
export const channelOrder = ref([])

/** The key of a channel id in `newCounts`: its decimal text, a missing id counting as 0. */
export function channelKey(id) {
  return String(id ?? 0)
}

/**
 * Channel order: with no custom order, as fetched; otherwise the channels named in `order` by
 * their position, then the others by sort_order and id.
 */
function sortChannels(list, order) {
  if (!order || order.length === 0) return list.slice()
  const position = new Map()
  order.forEach((id, index) => {
    if (!position.has(id)) position.set(id, index)
  })
  return list.slice().sort((a, b) => {
    const pa = position.get(a.id)
    const pb = position.get(b.id)
    if (pa !== undefined && pb !== undefined) return pa - pb
    if (pa !== undefined) return -1
    if (pb !== undefined) return 1
    return (a.sort_order ?? 0) - (b.sort_order ?? 0) || a.id - b.id
  })
}

export const orderedChannels = computed(() => sortChannels(channels.value, channelOrder.value))

/** The custom channel order from the preferences: integer members only. */
export function applyChannelOrder(list) {
  channelOrder.value = Array.isArray(list) ? list.filter((v) => Number.isInteger(v)) : []
}

/** Moves channel `from` to the place of channel `to` in the shown order (not saved yet). */
export function moveChannel(from, to) {
  if (from === to) return
  const ids = orderedChannels.value.map((c) => c.id)
  const fromAt = ids.indexOf(from)
  const toAt = ids.indexOf(to)
  if (fromAt < 0 || toAt < 0) return
  ids.splice(fromAt, 1)
  ids.splice(toAt, 0, from)
  channelOrder.value = ids
}

/**
 * Saves the shown order and answers whether it was saved. A failed save says why; the order stays
 * as shown, which the native side writes with its next successful save.
 */
export async function saveChannelOrder() {
  try {
    await commandApi.setChannelOrder(orderedChannels.value.map((c) => c.id))
  } catch (err) {
    showSaveError(err)
    return false
  }
  return true
}
