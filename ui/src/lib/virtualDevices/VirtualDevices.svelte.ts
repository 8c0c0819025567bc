// The list of software audio devices the user defines. The edited list is compared with the list
// last applied to the system, which is stored too: a failed apply must still read as unapplied
// on the next visit.

import { createId } from '@paralleldrive/cuid2';
import { errorMessage, IpcApi, ShellApi, type ShellStore } from '$lib/core/ipc';

export interface VirtualDevice {
  id: string;
  name: string;
  channels?: number;
}

export const DEVICES_FILE = 'virtual-devices.json';
export const MAX_CHANNELS = 256;

const channelsOf = (d: VirtualDevice) => d.channels ?? 2;

/** The channel count a typed or stepped value gives: rounded, 2 for nothing or zero, held in 1…256. */
export function clampChannels(value: number): number {
  const rounded = Math.round(value);
  if (!Number.isFinite(rounded) || rounded === 0) return 2;
  return Math.min(MAX_CHANNELS, Math.max(1, rounded));
}

export function differs(edited: VirtualDevice[], applied: VirtualDevice[]): boolean {
  return (
    edited.length !== applied.length ||
    edited.some((d, i) => d.id !== applied[i].id || d.name !== applied[i].name || channelsOf(d) !== channelsOf(applied[i]))
  );
}

const list = (value: unknown): VirtualDevice[] => (Array.isArray(value) ? (value as VirtualDevice[]) : []);

export class VirtualDevicesPage {
  edited = $state<VirtualDevice[]>([]);
  applied = $state<VirtualDevice[]>([]);
  applying = $state(false);
  error = $state<string | null>(null);
  dirty = $derived(differs(this.edited, this.applied));
  #file: ShellStore | null = null;
  #makeId: () => string;

  constructor(makeId: () => string = createId) {
    this.#makeId = makeId;
  }

  async load(): Promise<void> {
    const [file] = await Promise.all([ShellApi.loadStore(DEVICES_FILE), IpcApi.virtualDriverStatus()]);
    this.#file = file;
    const devices = list(await file.get('devices'));
    const applied = await file.get('applied');
    this.edited = devices;
    // A file written before the applied list was kept counts its devices as applied.
    this.applied = applied === undefined ? devices : list(applied);
  }

  add(): void {
    this.edited = [...this.edited, { id: this.#makeId(), name: `Device ${this.edited.length + 1}`, channels: 2 }];
  }

  remove(id: string): void {
    this.edited = this.edited.filter((d) => d.id !== id);
  }

  rename(id: string, name: string): void {
    this.edited = this.edited.map((d) => (d.id === id ? { ...d, name } : d));
  }

  setChannels(id: string, value: number): void {
    this.edited = this.edited.map((d) => (d.id === id ? { ...d, channels: clampChannels(value) } : d));
  }

  async apply(): Promise<void> {
    this.error = null;
    this.applying = true;
    const devices = $state.snapshot(this.edited);
    try {
      const file = this.#file ?? (this.#file = await ShellApi.loadStore(DEVICES_FILE));
      await file.set('devices', devices);
      await file.set('applied', $state.snapshot(this.applied));
      await file.save();
      await IpcApi.applyVirtualDevices(devices);
      this.applied = devices;
      await file.set('applied', devices);
      await file.save();
    } catch (e) {
      this.error = errorMessage(e);
    } finally {
      this.applying = false;
    }
  }
}
