// The read state and this week's reading statistics.
import { computed, ref, shallowRef } from 'vue'

/** The local date of this week's Monday as year-month-day without leading zeros. */
export function weekKey(date = new Date()) {
  const sinceMonday = (date.getDay() + 6) % 7
  const monday = new Date(date.getFullYear(), date.getMonth(), date.getDate() - sinceMonday)
  return `${monday.getFullYear()}-${monday.getMonth() + 1}-${monday.getDate()}`
}

export const readIds = shallowRef(new Set())
export const weeklyStats = ref({ week: weekKey(), readCount: 0, seconds: 0 })
export const weeklyMinutes = computed(() => Math.round(weeklyStats.value.seconds / 60))
