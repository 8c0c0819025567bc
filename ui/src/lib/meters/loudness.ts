// Loudness meter state, readouts and the compliance rules of the delivery standards.

import type { LufsEvent } from '$lib/core/commands';

export interface LoudnessStandard {
  id: string;
  label: string;
  note: string;
  target: number | null;
  truePeakMax: number | null;
  rmsRange: readonly [number, number] | null;
  noiseFloorMax: number | null;
}

const std = (
  id: string,
  label: string,
  note: string,
  target: number | null,
  truePeakMax: number | null,
  rmsRange: [number, number] | null = null,
  noiseFloorMax: number | null = null,
): LoudnessStandard => Object.freeze({ id, label, note, target, truePeakMax, rmsRange, noiseFloorMax });

export const LOUDNESS_STANDARDS: readonly LoudnessStandard[] = Object.freeze([
  std('free', 'Free', 'No target', null, null),
  std('ebu', 'EBU R128', '-23 LUFS, -1 dBTP', -23, -1),
  std('bs1770', 'ITU-R BS.1770', '-23 LUFS, -1 dBTP', -23, -1),
  std('atsc', 'ATSC A/85', '-24 LKFS, -2 dBTP', -24, -2),
  std('aes', 'AES TD1008', '-16 LUFS, -1 dBTP', -16, -1),
  std('apple', 'Apple', '-16 LUFS, -1 dBTP', -16, -1),
  std('spotify', 'Spotify', '-14 LUFS, -1 dBTP', -14, -1),
  std('acx', 'ACX', 'RMS -23..-18, peak -3, floor -60', null, -3, [-23, -18], -60),
]);

/** The standard of a stored profile id; absent or unknown ids mean "free". */
export function resolveStandard(profile: unknown): LoudnessStandard {
  return LOUDNESS_STANDARDS.find((s) => s.id === profile) ?? LOUDNESS_STANDARDS[0];
}

/** The node-data patch written when a standard is chosen. */
export function standardPatch(s: LoudnessStandard): { profile: string; target: number | null } {
  return { profile: s.id, target: s.target };
}

export const SILENT = -120;

/** The numbers of a loudness meter without its methods, as the readouts take them. */
export type LoudnessReadings = {
  [K in keyof LoudnessState as LoudnessState[K] extends (...a: never[]) => unknown ? never : K]: LoudnessState[K];
};

export class LoudnessState {
  momentary = SILENT;
  shortterm = SILENT;
  integrated = SILENT;
  maxMomentary = SILENT;
  maxShortterm = SILENT;
  maxIntegrated = SILENT;
  truePeakMax = SILENT;
  lra = 0;
  rms = SILENT;
  noiseFloor = SILENT;
  samplePeak = SILENT;
  dcOffset = 0;
  correlation = 1;
  clips = 0;

  ingest(e: LufsEvent): void {
    this.momentary = e.momentary;
    this.shortterm = e.shortterm;
    this.integrated = e.integrated;
    this.maxMomentary = Math.max(this.maxMomentary, e.momentary);
    this.maxShortterm = Math.max(this.maxShortterm, e.shortterm);
    this.maxIntegrated = Math.max(this.maxIntegrated, e.integrated);
    this.truePeakMax = Math.max(this.truePeakMax, e.tpL, e.tpR);
    this.lra = e.lra;
    this.rms = e.rms;
    this.noiseFloor = e.noiseFloor;
    this.samplePeak = e.samplePeak;
    this.dcOffset = e.dcOffset;
    this.correlation = e.correlation;
    this.clips = e.clips;
  }

  reset(): void {
    this.maxMomentary = this.maxShortterm = this.maxIntegrated = this.truePeakMax = SILENT;
  }
}

/** "−∞" at or below -120, otherwise one decimal. */
export function formatLoudness(v: number): string {
  return v <= SILENT ? '−∞' : v.toFixed(1);
}

const difference = (a: number, b: number) => (a <= SILENT || b <= SILENT ? '—' : (a - b).toFixed(1));

export interface Readout {
  label: string;
  unit: string;
  value: string;
}

export function readouts(s: LoudnessReadings): Readout[] {
  const dc = Math.abs(s.dcOffset);
  return [
    { label: 'True Peak', unit: 'dBTP', value: formatLoudness(s.truePeakMax) },
    { label: 'Loudness Range', unit: 'LU', value: s.lra.toFixed(1) },
    { label: 'Peak / Loudness', unit: 'LU', value: difference(s.truePeakMax, s.integrated) },
    { label: 'Dynamic Range', unit: 'LU', value: difference(s.truePeakMax, s.shortterm) },
    { label: 'Sample Peak', unit: 'dBFS', value: formatLoudness(s.samplePeak) },
    { label: 'DC Offset', unit: 'dBFS', value: dc < 0.000001 ? '−∞' : (20 * Math.log10(dc)).toFixed(1) },
    { label: 'Correlation', unit: '', value: s.correlation.toFixed(2) },
    { label: 'Clipped', unit: 'smp', value: String(Math.round(s.clips)) },
  ];
}

export type Tone = 'good' | 'near' | 'bad' | 'idle' | 'neutral';

/** The line under the loudness bars: integrated minus target. */
export function deviation(integrated: number, target: number | null): { text: string; tone: Tone } {
  if (target === null) return { text: '', tone: 'neutral' };
  if (integrated <= SILENT) return { text: '', tone: 'idle' };
  const d = integrated - target;
  const abs = Math.abs(d);
  return {
    text: `${d >= 0 ? '+' : ''}${d.toFixed(1)} LU`,
    tone: abs <= 0.5 ? 'good' : abs <= 1.5 ? 'near' : 'bad',
  };
}

export interface Rule {
  name: string;
  limit: string;
  tone: 'pass' | 'fail' | 'idle';
}

export function compliance(standard: LoudnessStandard, s: LoudnessReadings): Rule[] {
  const rules: { name: string; limit: string; pass: boolean }[] = [];
  if (standard.rmsRange) {
    const [lo, hi] = standard.rmsRange;
    rules.push({ name: 'RMS', limit: `${lo}..${hi}`, pass: lo < s.rms && s.rms < hi });
  }
  if (standard.target !== null) {
    const t = standard.target;
    rules.push({
      name: 'Integrated',
      limit: `${t} ±1`,
      pass: s.integrated > SILENT && Math.abs(s.integrated - t) <= 1,
    });
  }
  if (standard.truePeakMax !== null) {
    const t = standard.truePeakMax;
    rules.push({ name: 'True Peak', limit: `≤ ${t}`, pass: s.truePeakMax > SILENT && s.truePeakMax <= t });
  }
  if (standard.noiseFloorMax !== null) {
    const t = standard.noiseFloorMax;
    rules.push({ name: 'Noise Floor', limit: `≤ ${t}`, pass: s.noiseFloor > SILENT && s.noiseFloor <= t });
  }
  const silent = s.rms <= SILENT;
  return rules.map(({ name, limit, pass }) => ({ name, limit, tone: silent ? 'idle' : pass ? 'pass' : 'fail' }));
}

/** Bar height in percent on a min..0 scale; silence gives an empty bar. */
export function scalePercent(value: number, min: number): number {
  if (value <= SILENT) return 0;
  return Math.min(100, Math.max(0, ((value - min) / -min) * 100));
}
