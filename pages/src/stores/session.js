// The signed-in user's session as the pages see it; written only by the sign-in flow.
import { computed, ref } from 'vue'

/** The signed-in user's SessionView. */
export const session = ref(null)
/** True once the first get_session has answered or failed. */
export const sessionReady = ref(false)

export const serverUrl = computed(() => session.value?.server_url ?? '')
