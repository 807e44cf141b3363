// The local date as a reactive value: views that say "today" or "yesterday" read it so that a
// page left open overnight re-renders once at midnight. One timer a day, nothing in between.
import { ref } from 'vue'

const dayOf = (date) => `${date.getFullYear()}-${date.getMonth() + 1}-${date.getDate()}`

export const currentDay = ref(dayOf(new Date()))

function msUntilMidnight(now) {
  const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1)
  return next.getTime() - now.getTime()
}

function arm() {
  // A second past midnight, so that a timer firing a little early still lands on the new day.
  setTimeout(
    () => {
      currentDay.value = dayOf(new Date())
      arm()
    },
    msUntilMidnight(new Date()) + 1000,
  )
}

arm()
