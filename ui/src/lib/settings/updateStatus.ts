// What the settings page's update card says for each updater phase.

import type { SystemInfo } from '$lib/stores/SystemInfo';
import type { UpdaterState } from '$lib/stores/UpdaterStore.svelte';

export interface UpdateCard {
  badge: string;
  heading: string;
  text: string;
  /** The card is outlined in the accent colour. */
  alert: boolean;
}

export function updateCard(state: UpdaterState, lastCheckedAt: number | null, info: SystemInfo | undefined): UpdateCard {
  const standard = `Using stable updates for ${info?.platform ?? 'desktop'}/${info?.arch ?? 'unknown'}.`;
  const card = (badge: string, heading: string, text = standard, alert = false) => ({ badge, heading, text, alert });
  switch (state.phase) {
    case 'checking':
      return card('Checking', 'Checking the stable channel');
    case 'up_to_date':
      return card('Current', 'This install is current');
    case 'available':
      return card(
        'Available',
        `Version ${state.update.version} is available`,
        'The signed update is ready to download, install, and restart.',
        true,
      );
    case 'downloading':
      return card('Downloading', `Downloading version ${state.update.version}`, 'Keep Tavrin open while the signed update downloads.');
    case 'installing':
      return card('Installing', `Installing version ${state.update.version}`, 'The app will restart when installation is complete.');
    case 'error':
      return card('Error', 'Update check failed', state.message, true);
    case 'unsupported':
      return card('Unavailable', 'Update unavailable for this platform', state.message, true);
    case 'idle':
      return lastCheckedAt === null ? card('Ready', 'Ready to check for updates') : card('Current', 'This install is current');
  }
}

/** Whole percent of the download, 0 without a total, at most 100. */
export const downloadPercent = (downloaded: number, total: number | null): number =>
  total ? Math.min(100, Math.round((downloaded / total) * 100)) : 0;
