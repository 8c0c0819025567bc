// Workspace settings of the interface, kept under "app:settings" in local storage.

import { ShellApi } from '$lib/core/ipc';
import { browserStorage, readRecord, writeRecord, type PreferenceStorage } from './localPreferences';

export interface AppSettings {
  checkUpdatesOnLaunch: boolean;
  maxSnapshots: number;
  snapToGrid: boolean;
  gridSize: number;
  launchOnStartup: boolean;
}

export const SETTINGS_KEY = 'app:settings';

export const DEFAULT_SETTINGS: Readonly<AppSettings> = Object.freeze({
  checkUpdatesOnLaunch: true,
  maxSnapshots: 20,
  snapToGrid: false,
  gridSize: 20,
  launchOnStartup: false,
});

export class SettingsStore implements AppSettings {
  checkUpdatesOnLaunch = $state(DEFAULT_SETTINGS.checkUpdatesOnLaunch);
  maxSnapshots = $state(DEFAULT_SETTINGS.maxSnapshots);
  snapToGrid = $state(DEFAULT_SETTINGS.snapToGrid);
  gridSize = $state(DEFAULT_SETTINGS.gridSize);
  launchOnStartup = $state(DEFAULT_SETTINGS.launchOnStartup);
  #storage: PreferenceStorage | null;

  constructor(storage: PreferenceStorage | null = browserStorage()) {
    this.#storage = storage;
    this.#assign(readRecord(storage, SETTINGS_KEY, DEFAULT_SETTINGS));
  }

  persist(): void {
    const { checkUpdatesOnLaunch, maxSnapshots, snapToGrid, gridSize, launchOnStartup } = this;
    writeRecord(this.#storage, SETTINGS_KEY, {
      checkUpdatesOnLaunch,
      maxSnapshots,
      snapToGrid,
      gridSize,
      launchOnStartup,
    });
  }

  reset(): void {
    this.#assign(DEFAULT_SETTINGS);
    this.persist();
  }

  /** Mirrors the shell's launch-at-login state; a failed query keeps the stored value. */
  async syncLaunchOnStartup(): Promise<void> {
    try {
      this.launchOnStartup = await ShellApi.autostartIsEnabled();
    } catch {
      // keep the stored value
    }
  }

  #assign(values: AppSettings): void {
    this.checkUpdatesOnLaunch = values.checkUpdatesOnLaunch;
    this.maxSnapshots = values.maxSnapshots;
    this.snapToGrid = values.snapToGrid;
    this.gridSize = values.gridSize;
    this.launchOnStartup = values.launchOnStartup;
  }
}

export const settingsStore = new SettingsStore();
