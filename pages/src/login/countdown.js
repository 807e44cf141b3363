// The wait before another SMS code may be requested, counted down once a second.
import { ref } from 'vue'

export function useCountdown() {
  const countdown = ref(0)
  let timer = null

  function stopCountdown() {
    if (timer !== null) clearInterval(timer)
    timer = null
    countdown.value = 0
  }

  function startCountdown(seconds) {
    stopCountdown()
    countdown.value = Math.max(1, Math.trunc(Number(seconds)) || 0)
    timer = setInterval(() => {
      countdown.value -= 1
      if (countdown.value <= 0) stopCountdown()
    }, 1000)
  }

  return { countdown, startCountdown, stopCountdown }
}
