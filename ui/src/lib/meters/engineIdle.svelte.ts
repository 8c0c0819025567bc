// What every live meter does once nothing runs: it settles (falls back to silence) and draws that.

import { untrack } from 'svelte';
import { audioEngine } from '$lib/stores/AudioEngineStore.svelte';

/** Calls `settle`, untracked, whenever the engine is not running: at mount and at each stop.
 *  Call it during the component's set-up. */
export function whenEngineIdle(settle: () => void): void {
  $effect(() => {
    if (audioEngine.isRunning) return;
    untrack(settle);
  });
}
