// The account centre: one composable per pane, and the tab that shows one of them. One instance
// lives as long as the dialog: it is made when the dialog opens and disposed of when it closes, so
// nothing survives to the next opening.
import { reactive, ref, toRefs } from 'vue'
import { useProfilePane } from './profile_pane.js'
import { usePasswordPane } from './password_pane.js'
import { useBindPane } from './bind_pane.js'
import { useCachePane } from './cache_pane.js'

// The notify and theme panes keep no state here: they work on alerts/prefs.js and theme/theme.js.
export function createAccountCentre() {
  const profile = useProfilePane()
  const password = usePasswordPane(profile)
  const bind = useBindPane(profile)
  const cache = useCachePane()
  const tab = ref('profile')

  // One view over the panes' fields, as the panes' templates read them.
  const state = reactive({
    tab,
    ...toRefs(profile.state),
    ...toRefs(password.state),
    ...toRefs(bind.state),
    ...toRefs(cache.state),
  })

  /** Makes a tab current and loads what it needs. */
  function selectTab(key) {
    if (tab.value === key) return
    tab.value = key
    if (key === 'cache') cache.loadCacheInfo()
    else if (key === 'bind') bind.loadWechatConfig()
  }

  // The actions the panes call, by name; the dialog ends the timers through dispose().
  return {
    state,
    ...actionsOf(profile),
    ...actionsOf(password),
    ...actionsOf(bind),
    ...actionsOf(cache),
    selectTab,
    dispose: bind.dispose,
  }
}

const actionsOf = ({ state: _state, ...actions }) => actions
