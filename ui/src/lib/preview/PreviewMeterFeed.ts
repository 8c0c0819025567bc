// A generated stereo test tone that feeds the preview page's four meter nodes through the
// page's event facility, at a little over half of real time.

import { ShellApi } from '$lib/core/ipc';

export const FEED_RATE = 48000;
export const FEED_BLOCK = 1024;
export const FEED_SPECTRUM_BLOCK = 4096;
export const FEED_PERIOD_MS = 40;
const PARTIALS: readonly (readonly [number, number])[] = [
  [110, 0.32],
  [220, 0.18],
  [440, 0.22],
  [1200, 0.12],
  [3500, 0.06],
  [7800, 0.03],
];
const TWO_PI = 2 * Math.PI;

export interface MeterIds {
  levelMeter: string;
  lufsMeter: string;
  waveform: string;
  spectrum: string;
}

export function channelStats(samples: ArrayLike<number>): { peak: number; rms: number } {
  let peak = 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) {
    const v = samples[i];
    if (Math.abs(v) > peak) peak = Math.abs(v);
    sum += v * v;
  }
  return { peak, rms: samples.length ? Math.sqrt(sum / samples.length) : 0 };
}

export class PreviewMeterFeed {
  phases = PARTIALS.map(() => 0);
  time = 0;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly ids: MeterIds,
    private readonly emit: (event: string, payload: unknown) => unknown = (e, p) => ShellApi.emit(e, p).catch(() => {}),
    private readonly random: () => number = Math.random,
  ) {}

  /** n frames of the tone from the current feed time, without advancing it. */
  block(n: number): [number[], number[]] {
    const left = new Array<number>(n);
    const right = new Array<number>(n);
    for (let s = 0; s < n; s++) {
      const t = s / FEED_RATE;
      const e = 0.55 + 0.4 * Math.sin(TWO_PI * 0.12 * (this.time + t));
      let x = 0;
      for (let p = 0; p < PARTIALS.length; p++) x += PARTIALS[p][1] * Math.sin(this.phases[p] + TWO_PI * PARTIALS[p][0] * t);
      left[s] = (x + 0.02 * (this.random() * 2 - 1)) * e;
      right[s] = 0.85 * left[s] + 0.03 * (this.random() * 2 - 1);
    }
    return [left, right];
  }

  advance(n: number): void {
    for (let p = 0; p < PARTIALS.length; p++) {
      this.phases[p] = (this.phases[p] + (TWO_PI * PARTIALS[p][0] * n) / FEED_RATE) % TWO_PI;
    }
    this.time += n / FEED_RATE;
  }

  tick(): void {
    const [left, right] = this.block(FEED_BLOCK);
    this.advance(FEED_BLOCK);
    const l = channelStats(left);
    const r = channelStats(right);
    this.emit('audio://scope', { nodeId: this.ids.waveform, channels: 2, data: [left, right], sampleRate: FEED_RATE });
    this.emit('audio://scope', {
      nodeId: this.ids.spectrum,
      channels: 2,
      data: this.block(FEED_SPECTRUM_BLOCK),
      sampleRate: FEED_RATE,
    });
    this.emit('audio://meter', { nodeId: this.ids.levelMeter, peaks: [l.peak, r.peak], rms: [l.rms, r.rms] });
    const m = -18 + 4 * Math.sin(TWO_PI * 0.08 * this.time);
    const p = 20 * Math.log10(Math.max(l.peak, 0.000001));
    this.emit('audio://lufs', {
      nodeId: this.ids.lufsMeter,
      momentary: m,
      shortterm: m - 0.8,
      integrated: -17.4,
      tpL: p,
      tpR: p - 1.2,
      lra: 6.3,
      rms: 20 * Math.log10(Math.max(l.rms, 0.000001)),
      noiseFloor: -68,
      samplePeak: p,
      dcOffset: 0.0008,
      correlation: 0.86,
      clips: 0,
    });
  }

  start(): void {
    if (this.timer === null) this.timer = setInterval(() => this.tick(), FEED_PERIOD_MS);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }
}
