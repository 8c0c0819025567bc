// Finding, downloading and installing a new release: the core checks the signed feed, the shell
// downloads, verifies and installs, and the program restarts. One state shared by the update
// dialog, the sidebar notice and the settings page.

import type { UpdateCheck } from '$lib/core/commands';
import { checkForUpdates, diagnoseUpdateError, errorMessage, ShellApi, type ShellStore } from '$lib/core/ipc';
import { RELEASES_API_URL } from '$lib/config';
import { invoke } from '$lib/core/shell';
import { pipelineStore } from '$lib/pipelines/PipelineStore.svelte';
import { audioEngine } from './AudioEngineStore.svelte';
import { logStore, type LogStore } from './LogStore.svelte';

export type UpdaterState =
  | { phase: 'idle' }
  | { phase: 'checking' }
  | { phase: 'up_to_date' }
  | { phase: 'available'; update: UpdateCheck; notes: string | null }
  | { phase: 'downloading'; update: UpdateCheck; downloaded: number; total: number | null }
  | { phase: 'installing'; update: UpdateCheck }
  | { phase: 'error'; message: string }
  | { phase: 'unsupported'; message: string };

export const PREFS_FILE = 'updater_prefs.json';

export function platformLabel(os: string): string {
  if (os === 'windows') return 'Windows';
  if (os === 'macos') return 'macOS';
  return os.charAt(0).toUpperCase() + os.slice(1);
}

export interface UpdaterDeps {
  log: LogStore;
  now: () => number;
  fetch: typeof fetch;
  /** Architecture and OS type, for the "no build" message. */
  platform: () => Promise<{ arch: string; os: string }>;
  /** Runs before the restart: whatever must not be lost when the program ends. */
  beforeRestart: () => Promise<void>;
}

/** The release's notes from the code host, or null when they cannot be had. */
export async function fetchReleaseNotes(version: string, get: typeof fetch): Promise<string | null> {
  try {
    const response = await get(`${RELEASES_API_URL}/tags/v${encodeURIComponent(version)}`, {
      headers: { Accept: 'application/vnd.github+json' },
    });
    if (!response.ok) return null;
    const json: unknown = await response.json();
    const body = json && typeof json === 'object' ? (json as { body?: unknown }).body : undefined;
    const notes = typeof body === 'string' ? body.trim() : '';
    return notes || null;
  } catch {
    return null;
  }
}

export class UpdaterStore {
  state = $state<UpdaterState>({ phase: 'idle' });
  lastCheckedAt = $state<number | null>(null);
  /** The details of the last check when it failed (a silent one included); null after one that succeeded. */
  lastFailure = $state<string | null>(null);
  #deps: UpdaterDeps;
  #prefs: Promise<ShellStore> | null = null;

  constructor(deps: UpdaterDeps) {
    this.#deps = deps;
  }

  #file(): Promise<ShellStore> {
    this.#prefs ??= ShellApi.loadStore(PREFS_FILE).catch((e) => {
      this.#prefs = null;
      throw e;
    });
    return this.#prefs;
  }

  async #skippedVersion(): Promise<string | null> {
    try {
      const value = await (await this.#file()).get('skippedVersion');
      return typeof value === 'string' ? value : null;
    } catch {
      return null;
    }
  }

  /** A download or install under way: no check may start meanwhile. */
  get busy(): boolean {
    return this.state.phase === 'downloading' || this.state.phase === 'installing';
  }

  async check(silent = false): Promise<void> {
    const { log, now } = this.#deps;
    if (this.busy) return;
    this.state = { phase: 'checking' };
    log.record('info', 'updates', 'Checking the stable OTA channel');
    let update: UpdateCheck | null;
    try {
      update = await checkForUpdates();
    } catch (error) {
      await this.#checkFailed(error, silent);
      return;
    }
    this.lastCheckedAt = now();
    this.lastFailure = null;
    if (!update) {
      this.state = silent ? { phase: 'idle' } : { phase: 'up_to_date' };
      log.record('info', 'updates', 'This install is current');
      return;
    }
    if (silent && update.version === (await this.#skippedVersion())) {
      this.state = { phase: 'idle' };
      return;
    }
    const notes = (await fetchReleaseNotes(update.version, this.#deps.fetch)) ?? update.body ?? null;
    this.state = { phase: 'available', update, notes };
    log.record('info', 'updates', `Version ${update.version} is available`);
  }

  async #checkFailed(error: unknown, silent: boolean): Promise<void> {
    const text = errorMessage(error);
    if (text.includes('None of the fallback platforms')) {
      if (silent) {
        this.state = { phase: 'idle' };
        return;
      }
      let arch = '?';
      let os = '?';
      try {
        ({ arch, os } = await this.#deps.platform());
      } catch {
        // the message then names unknown values
      }
      this.state = {
        phase: 'unsupported',
        message:
          `Unfortunately, the latest version has no build for ${arch} on ${platformLabel(os)}. ` +
          'It looks like you built it yourself, or this platform is no longer supported.',
      };
      return;
    }
    let message = text;
    try {
      const diagnosis = await diagnoseUpdateError();
      // The diagnosis repeats the check and opens with the same failure: that line once.
      const more = diagnosis?.startsWith(text) ? diagnosis.slice(text.length).replace(/^\n+/, '') : diagnosis;
      if (more) message += `\n\n${more}`;
    } catch {
      // the error's own text stands
    }
    this.lastCheckedAt = this.#deps.now();
    this.lastFailure = message;
    this.state = silent ? { phase: 'idle' } : { phase: 'error', message };
    this.#deps.log.record('error', 'updates', message);
  }

  async install(): Promise<void> {
    const current = this.state;
    if (current.phase !== 'available') return;
    const { update } = current;
    const { log } = this.#deps;
    this.state = { phase: 'downloading', update, downloaded: 0, total: null };
    log.record('info', 'updates', `Downloading version ${update.version}`);
    let unlisten: (() => void) | null = null;
    try {
      unlisten = await ShellApi.onUpdaterDownload((e) => {
        if (e.rid !== update.rid) return;
        if (e.event === 'Started') {
          this.state = { phase: 'downloading', update, downloaded: 0, total: e.data.contentLength ?? null };
        } else if (e.event === 'Progress') {
          const s = this.state;
          if (s.phase === 'downloading') this.state = { ...s, downloaded: s.downloaded + e.data.chunkLength };
        } else {
          this.state = { phase: 'installing', update };
        }
      });
      await ShellApi.downloadAndInstallUpdate(update.rid);
      log.record('info', 'updates', `Installing version ${update.version}`);
      await this.#deps.beforeRestart();
      await ShellApi.restart();
    } catch (error) {
      const message = errorMessage(error);
      this.state = { phase: 'error', message };
      log.record('error', 'updates', message);
    } finally {
      unlisten?.();
    }
  }

  async skip(version: string): Promise<void> {
    try {
      const file = await this.#file();
      await file.set('skippedVersion', version);
      await file.save();
    } catch {
      // skipping still closes the offer
    }
    this.state = { phase: 'idle' };
  }

  dismiss(): void {
    this.state = { phase: 'idle' };
  }

  async getAutoCheck(): Promise<boolean> {
    try {
      return (await (await this.#file()).get('autoCheck')) !== false;
    } catch {
      return true;
    }
  }

  async setAutoCheck(value: boolean): Promise<void> {
    const file = await this.#file();
    await file.set('autoCheck', value);
    await file.save();
  }
}

/** Before a restart: the editor's waiting save is written and a running pipeline is stopped, so recordings end cleanly. */
export async function settleBeforeRestart(
  editor: { flush(): Promise<void> } | null,
  engine: { isRunning: boolean; deactivatePipeline(): Promise<void> },
): Promise<void> {
  await editor?.flush();
  if (engine.isRunning) await engine.deactivatePipeline();
}

export const updaterStore = new UpdaterStore({
  log: logStore,
  now: Date.now,
  fetch: (...args) => fetch(...args),
  platform: async () => {
    const [arch, os] = await Promise.all([invoke('plugin:os|arch'), invoke('plugin:os|platform')]);
    return { arch, os };
  },
  beforeRestart: () => settleBeforeRestart(pipelineStore.editorActions, audioEngine),
});
