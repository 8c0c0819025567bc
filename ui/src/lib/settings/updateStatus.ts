// What the settings page's update card says for each updater phase.

import type { SystemInfo } from '$lib/stores/SystemInfo';
import type { UpdaterState } from '$lib/stores/UpdaterStore.svelte';

export interface UpdateCard {
  badge: string;
  heading: string;
  text: string;
  /** The card is outlined in the accent colour. */
  alert: boolean;
  /** The failure's own text, shown behind a disclosure. */
  details?: string;
}

export function updateCard(
  state: UpdaterState,
  lastCheckedAt: number | null,
  info: SystemInfo | undefined,
  lastFailure: string | null = null,
): UpdateCard {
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
      return { ...card('Error', 'Update check failed', updateFailureWords(state.message), true), details: state.message };
    case 'unsupported':
      return card('Unavailable', 'Update unavailable for this platform', state.message, true);
    case 'idle':
      if (lastFailure) {
        return { ...card('Error', 'The last check failed', updateFailureWords(lastFailure), true), details: lastFailure };
      }
      return lastCheckedAt === null ? card('Ready', 'Ready to check for updates') : card('Current', 'This install is current');
  }
}

/** Whole percent of the download, 0 without a total, at most 100. */
export const downloadPercent = (downloaded: number, total: number | null): number =>
  total ? Math.min(100, Math.round((downloaded / total) * 100)) : 0;

/** What went wrong with an update, in words a user reads; the details say the rest. */
export function updateFailureWords(details: string): string {
  if (/kind: (Connect|Timeout)\b|could not be reached|Could not resolve|Connection refused|Network is unreachable/i.test(details)) {
    return 'No connection to the update server';
  }
  if (/kind: Tls\b|certificate/i.test(details)) return "The update server's identity could not be verified";
  if (/signature/i.test(details)) return "The update's signature could not be verified";
  if (/answered with status/.test(details)) return 'The update server could not answer the check';
  if (/failed to install the update|installed program cannot be found/.test(details)) return 'The update could not be installed';
  if (/no feed address|is not an https address|invalid public key/i.test(details)) return 'This build has no usable update settings';
  return 'The update server gave an answer Tavrin could not use';
}
