// Versions and platform of this installation, loaded once and cached for the life of the page.

import { invoke } from '$lib/core/shell';

export interface SystemInfo {
  appVersion: string;
  corvaneVersion: string;
  platform: string;
  osVersion: string;
  arch: string;
}

let cached: SystemInfo | undefined;
let loading: Promise<SystemInfo> | null = null;

/** The cached record, or a load of it; a failed load leaves nothing cached, so the next call tries again. */
export function loadSystemInfo(): Promise<SystemInfo> {
  if (cached) return Promise.resolve(cached);
  loading ??= Promise.all([
    invoke('plugin:app|version'),
    invoke('plugin:app|corvane_version'),
    invoke('plugin:os|platform'),
    invoke('plugin:os|version'),
    invoke('plugin:os|arch'),
  ])
    .then(([appVersion, corvaneVersion, platform, osVersion, arch]) => {
      cached = { appVersion, corvaneVersion, platform, osVersion, arch };
      return cached;
    })
    .finally(() => (loading = null));
  return loading;
}

export function systemInfo(): SystemInfo | undefined {
  return cached;
}

/** Forgets the cached record (tests). */
export function resetSystemInfo(): void {
  cached = undefined;
  loading = null;
}

export function osLine(info: SystemInfo): string {
  const name = info.platform === 'macos' ? 'macOS' : info.platform === 'linux' ? 'Linux' : info.platform;
  return `${name} ${info.osVersion} (${info.arch})`;
}
