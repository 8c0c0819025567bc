// The sidebar's update notice: shown while an update is offered, downloading, installing or
// failed; what it reads and what its button does in each phase.
import { downloadPercent } from '$lib/settings/updateStatus';
import type { UpdaterState } from '$lib/stores/UpdaterStore.svelte';

export interface UpdateNotice {
  title: string;
  subtitle: string;
  actionLabel: 'Install' | 'Check';
  /** The button installs the offered update, or runs a check. */
  action: 'install' | 'check';
  disabled: boolean;
}

export function updateNotice(state: UpdaterState): UpdateNotice | null {
  const busy = state.phase === 'downloading' || state.phase === 'installing';
  const base = { actionLabel: 'Check', action: 'check', disabled: busy } as const;
  switch (state.phase) {
    case 'available':
      return { ...base, title: `Update available ${state.update.version}`, subtitle: 'Download, install, and restart',
        actionLabel: 'Install', action: 'install' };
    case 'downloading':
      return { ...base, title: `Downloading ${state.update.version}`,
        subtitle: state.total ? `${downloadPercent(state.downloaded, state.total)}% downloaded` : 'Downloading update' };
    case 'installing':
      return { ...base, title: `Installing ${state.update.version}`, subtitle: 'Restarting Tavrin' };
    case 'error':
      return { ...base, title: 'Update check failed', subtitle: 'Open Settings for details' };
    default:
      return null;
  }
}
