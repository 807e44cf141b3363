// The state the workspace's operations share: the number of the current sign-in's workspace and
// the message opened from outside the lists. Kept below every operation module so that none of
// them has to import another one back.
import { shallowRef } from 'vue'

// Number of the current sign-in's workspace: taken by initWorkspace and by the sign-out reset.
// Answers that arrive for an earlier workspace (a library list, the channel list, the library
// ids) must not land in the next user's lists or storage keys.
export let workspaceGeneration = 0

/** Starts the next workspace; answers for the earlier one are dropped from then on. */
export function nextWorkspace() {
  workspaceGeneration += 1
  return workspaceGeneration
}

// A message opened from outside the lists (a toast or notification click for a message that
// is not listed); the reader shows it like a listed one.
export const outsideMessage = shallowRef(null)

// For native calls whose failure changes nothing here: a stream that fails to start or stop
// reports its state as an event, and the badge is set again with the next count.
export const ignore = () => {}

export function withoutId(set, id) {
  if (!set.has(id)) return set
  const next = new Set(set)
  next.delete(id)
  return next
}
