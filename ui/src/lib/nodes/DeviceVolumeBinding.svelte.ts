// A device's own hardware volume (microphone gain, speaker volume), read, watched and set for
// one device id at a time. A set holds off events and unconfirmed reads for a moment so that
// a slider being dragged does not jump back to the value the device reported a moment ago.

import { IpcApi } from '$lib/core/ipc';
import type { DeviceVolume } from '$lib/core/commands';
import { onCoreEvent } from './contract';

export const VOLUME_HOLD_MS = 200;

export class DeviceVolumeBinding {
  scalar = $state<number | null>(null);
  db = $state<number | null>(null);
  unsupported = $state(false);
  unsynced = $state(false);

  readonly kind: 'input' | 'output';
  #name: string | null = null;
  #holdUntil = 0;
  #stopEvents: (() => void) | null = null;
  #now: () => number;

  constructor(kind: 'input' | 'output', now: () => number = Date.now) {
    this.kind = kind;
    this.#now = now;
  }

  get name(): string | null {
    return this.#name;
  }

  /** Binds another device (or none); the same id again changes nothing. */
  bind(name: string | null): void {
    if (name === this.#name) return;
    this.#release();
    this.#name = name;
    if (name === null) {
      this.scalar = null;
      this.db = null;
      this.unsupported = false;
      this.unsynced = false;
      return;
    }
    void this.#read(name, false);
    IpcApi.watchDeviceVolume(this.kind, name).then(
      () => {
        if (this.#name !== name) return;
        this.unsynced = false;
        this.#stopEvents = onCoreEvent(IpcApi.onDeviceVolume, (e) => {
          if (e?.kind !== this.kind || e.name !== name || this.#name !== name) return;
          if (this.#now() < this.#holdUntil) return;
          this.unsupported = false;
          this.scalar = e.scalar ?? null;
          this.db = e.db ?? null;
        });
      },
      () => {
        if (this.#name === name) this.unsynced = true;
      },
    );
  }

  async set(value: number): Promise<void> {
    const name = this.#name;
    if (name === null || this.unsupported) return;
    const v = Math.min(1, Math.max(0, value));
    this.#holdUntil = this.#now() + VOLUME_HOLD_MS;
    this.scalar = v;
    try {
      await IpcApi.setDeviceVolume(this.kind, name, v);
    } catch {
      if (this.#name === name) this.unsupported = true;
      return;
    }
    await this.#read(name, true);
    this.#holdUntil = this.#now() + VOLUME_HOLD_MS;
  }

  destroy(): void {
    this.#release();
    this.#name = null;
  }

  #release(): void {
    this.#stopEvents?.();
    this.#stopEvents = null;
    const old = this.#name;
    if (old !== null) IpcApi.unwatchDeviceVolume(this.kind, old).catch(() => {});
  }

  async #read(name: string, forced: boolean): Promise<void> {
    let reply: DeviceVolume | null;
    try {
      reply = await IpcApi.getDeviceVolume(this.kind, name);
    } catch {
      if (this.#name !== name) return;
      this.unsupported = true;
      this.scalar = null;
      this.db = null;
      return;
    }
    if (this.#name !== name || (!forced && this.#now() < this.#holdUntil)) return;
    this.unsupported = reply === null;
    this.scalar = reply?.scalar ?? null;
    this.db = reply?.db ?? null;
  }
}

/** A binding that follows `currentName` for as long as the calling component is mounted. */
export function bindDeviceVolume(kind: 'input' | 'output', currentName: () => string | null): DeviceVolumeBinding {
  const binding = new DeviceVolumeBinding(kind);
  $effect(() => binding.bind(currentName()));
  $effect(() => () => binding.destroy());
  return binding;
}
