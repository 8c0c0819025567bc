// Effect presets: the built-in settings per effect kind and the user's own, kept in the
// interface's "presets.json" store file. The core never sees a preset, only the parameters it
// writes into a node.

import { createId } from '@paralleldrive/cuid2';
import { ShellApi, type ShellStore } from '$lib/core/ipc';

export type PresetKind = 'compressor' | 'limiter' | 'noiseGate' | 'eq' | 'saturator' | 'delay' | 'reverb' | 'noiseSuppressor' | 'deEsser';

export interface EffectPreset {
  id: string;
  kind: PresetKind;
  name: string;
  data: Record<string, unknown>;
  createdAt: number;
  builtin?: true;
  version: number;
}

export const PRESET_VERSION = 1;
export const PRESETS_FILE = 'presets.json';
const KEY_PREFIX = 'preset:';

type Row = [string, ...unknown[]];

function table(kind: PresetKind, keys: string[], rows: Row[]): EffectPreset[] {
  return rows.map(([name, ...values]) => ({
    id: `builtin:${kind}:${name}`,
    kind,
    name,
    data: Object.fromEntries(keys.map((k, i) => [k, values[i]])),
    createdAt: 0,
    builtin: true,
    version: PRESET_VERSION,
  }));
}

export const BuiltinPresets: readonly EffectPreset[] = Object.freeze([
  ...table('compressor', ['thresholdDb', 'ratio', 'attackMs', 'releaseMs', 'kneeDb', 'makeupDb'], [
    ['Spoken Voice / Podcast', -18, 3, 8, 100, 6, 4],
    ['Broadcast Voice Leveling', -24, 4, 5, 80, 6, 6],
    ['Dynamic Voice Tamer', -24, 8, 3, 100, 3, 6],
    ['Lead Vocal (Singing)', -20, 3, 15, 50, 6, 4],
    ['Drum Bus Punch', -18, 4, 20, 100, 0, 4],
    ['Mastering Glue', -12, 2, 30, 300, 12, 2],
  ]),
  ...table('limiter', ['ceilingDb', 'lookaheadMs', 'releaseMs'], [
    ['Streaming Master (-1 dBTP)', -1, 5, 100],
    ['Podcast Safety', -1, 5, 150],
    ['ACX Peak Guard (-3 dB)', -3, 5, 100],
    ['Broadcast (EBU -1 dBTP)', -1, 10, 200],
    ['Lossy-Safe / Amazon (-2 dBTP)', -2, 5, 100],
    ['Loud / Club', -0.3, 1, 50],
  ]),
  ...table('noiseGate', ['thresholdDb', 'rangeDb', 'attackMs', 'holdMs', 'releaseMs'], [
    ['Voice / Podcast', -45, -20, 2, 25, 150],
    ['Dialogue (Subtle)', -55, -12, 5, 100, 300],
    ['Snare / Drum Isolation', -18, -80, 0.5, 20, 100],
    ['Kick Drum', -20, -80, 1, 30, 150],
    ['Guitar Amp Hum Gate', -50, -60, 1, 50, 200],
  ]),
  ...table('eq', ['gainsDb'], [
    ['Spoken Voice Cleanup', [-18, -9, 0, -2, -1, 0, 3, 2, 1, 0]],
    ['Podcast Warmth (Male)', [-18, -6, 2, 0, -1, 0, 2, 3, 1, -2]],
    ['Clarity / De-Mud', [-12, -6, -2, -3, -2, 0, 2, 3, 2, 0]],
    ['Air / Bright Vocal', [-12, -6, 0, -1, 0, 0, 1, 2, 3, 3]],
    ['Telephone / Lo-Fi FX', [-18, -18, -12, 0, 3, 3, 2, 0, -18, -18]],
    ['Playback Smile Curve', [4, 3, 1, 0, -1, -1, 0, 1, 3, 4]],
  ]),
  ...table('saturator', ['thresholdDb', 'driveDb'], [
    ['Subtle Warmth', -6, 3],
    ['Vocal Presence', -6, 6],
    ['Tape Drive', -3, 10],
    ['Bass Thickener', -6, 8],
    ['Aggressive Color', -2, 15],
  ]),
  ...table('delay', ['timeMs', 'feedback', 'mix'], [
    ['Slapback Vocal', 90, 0.1, 0.25],
    ['Rockabilly Slap (Guitar)', 80, 0.05, 0.35],
    ['1/4 Note @ 120bpm', 500, 0.3, 0.22],
    ['1/8 Note @ 120bpm', 250, 0.35, 0.2],
    ['Dotted 1/8 @ 120bpm', 375, 0.3, 0.2],
    ['Ambient / Dub', 400, 0.6, 0.3],
  ]),
  ...table('reverb', ['roomSize', 'damping', 'width', 'mix'], [
    ['Vocal Plate', 0.5, 0.4, 1, 0.2],
    ['Small Room (Drums)', 0.3, 0.5, 0.8, 0.15],
    ['Hall / Ballad', 0.85, 0.3, 1, 0.25],
    ['Subtle Ambience', 0.4, 0.6, 0.7, 0.12],
    ['Large / Cinematic', 0.95, 0.2, 1, 0.3],
  ]),
  ...table('noiseSuppressor', ['attenuationLimitDb', 'postFilterBeta', 'minThreshDb', 'maxErbThreshDb', 'maxDfThreshDb'], [
    ['Factory Default', 100, 0.02, -10, 30, 20],
    ['Balanced Voice', 75, 0.02, -10, 30, 20],
    ['Gentle / Natural', 40, 0.02, -15, 30, 20],
    ['Aggressive (Noisy Room)', 100, 0.05, -5, 20, 20],
    ['Broadcast Light', 60, 0.02, -12, 30, 20],
  ]),
  ...table('deEsser', ['frequency', 'thresholdDb', 'ratio'], [
    ['Voice / Podcast', 6500, -35, 4],
    ['Gentle', 7000, -30, 3],
    ['Male Voice', 6000, -34, 4],
    ['Female / Bright', 7500, -38, 5],
    ['Aggressive', 6000, -45, 8],
  ]),
]);

/** Whether the node's data holds every value of the preset (keys the preset lacks are ignored). */
export function presetMatches(preset: EffectPreset, data: Record<string, unknown>): boolean {
  return Object.entries(preset.data).every(([k, v]) => JSON.stringify(data[k]) === JSON.stringify(v));
}

/** The preset a picker shows: the one last chosen while it still matches, else the first match. */
export function shownPreset(list: readonly EffectPreset[], data: Record<string, unknown>, lastId: string | null): EffectPreset | null {
  const last = lastId === null ? undefined : list.find((p) => p.id === lastId);
  if (last && presetMatches(last, data)) return last;
  return list.find((p) => presetMatches(p, data)) ?? null;
}

/** Whether a trimmed name repeats one of `taken`, ignoring case. */
export function presetNameTaken(name: string, taken: readonly string[]): boolean {
  const n = name.trim().toLowerCase();
  return taken.some((t) => t.trim().toLowerCase() === n);
}

/** The parameters a preset keeps of a node's data. */
export function presetData(data: Record<string, unknown>): Record<string, unknown> {
  const { bypassed: _, ...rest } = data;
  // Node data may be a reactive proxy: the stored copy is plain JSON.
  return JSON.parse(JSON.stringify(rest)) as Record<string, unknown>;
}

function isValid(value: unknown): value is EffectPreset {
  const v = value as Partial<EffectPreset> | null;
  return !!v && typeof v === 'object' && typeof v.version === 'number' && v.version >= 1 && typeof v.kind === 'string' && typeof v.name === 'string' && typeof v.id === 'string' && !!v.data && typeof v.data === 'object';
}

const newestFirst = (a: EffectPreset, b: EffectPreset) => (b.createdAt ?? 0) - (a.createdAt ?? 0);

export class PresetStore {
  #store: Promise<ShellStore> | null = null;
  #now: () => number;

  constructor(now: () => number = Date.now) {
    this.#now = now;
  }

  #file(): Promise<ShellStore> {
    if (!this.#store) {
      this.#store = ShellApi.loadStore(PRESETS_FILE);
      this.#store.catch(() => (this.#store = null));
    }
    return this.#store;
  }

  async listMine(): Promise<EffectPreset[]> {
    const store = await this.#file();
    const entries = await store.entries();
    return entries
      .filter(([k, v]) => k.startsWith(KEY_PREFIX) && isValid(v))
      .map(([, v]) => v as EffectPreset)
      .sort(newestFirst);
  }

  async list(kind: string): Promise<EffectPreset[]> {
    const mine = (await this.listMine()).filter((p) => p.kind === kind);
    return [...BuiltinPresets.filter((p) => p.kind === kind), ...mine];
  }

  async create(kind: PresetKind, name: string, data: Record<string, unknown>): Promise<EffectPreset> {
    const store = await this.#file();
    const preset: EffectPreset = { id: createId(), kind, name, data, createdAt: this.#now(), version: PRESET_VERSION };
    await store.set(KEY_PREFIX + preset.id, preset);
    await store.save();
    return preset;
  }

  async rename(id: string, name: string): Promise<void> {
    const store = await this.#file();
    const current = await store.get(KEY_PREFIX + id);
    if (!isValid(current)) return;
    await store.set(KEY_PREFIX + id, { ...current, name });
    await store.save();
  }

  async remove(id: string): Promise<void> {
    const store = await this.#file();
    await store.delete(KEY_PREFIX + id);
    await store.save();
  }
}

export const presetStore = new PresetStore();
