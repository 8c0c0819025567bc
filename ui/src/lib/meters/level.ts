// Level meter arithmetic: dB conversion, bar mapping and the per-channel ballistics that run
// once per animation frame on the latest "audio://meter" values.

export const LEVEL_FLOOR_DB = -60;
const FALL_DB_PER_S = 20;
const HOLD_MS = 1500;

/** 20·log10(x); silence (x ≤ 1e-6) is minus infinity. */
export function linToDb(x: number): number {
  return x <= 0.000001 ? -Infinity : 20 * Math.log10(x);
}

/** Bar height in percent on the -60..0 dBFS scale. */
export function levelPercent(db: number): number {
  if (!(db > -Infinity)) return 0;
  return Math.min(100, Math.max(0, ((db - LEVEL_FLOOR_DB) / -LEVEL_FLOOR_DB) * 100));
}

/** Instant rise, 20 dB/s fall, never below the new value nor the floor. */
export function fallToward(shown: number, target: number, dt: number): number {
  if (target > shown) return target;
  return Math.max(shown - FALL_DB_PER_S * dt, target, LEVEL_FLOOR_DB);
}

export interface ChannelLevel {
  peakLin: number;
  rmsLin: number;
  shownPeak: number;
  shownRms: number;
  held: number;
  heldAt: number;
  max: number;
  clip: boolean;
}

const freshChannel = (): ChannelLevel => ({
  peakLin: 0,
  rmsLin: 0,
  shownPeak: -Infinity,
  shownRms: -Infinity,
  held: -Infinity,
  heldAt: 0,
  max: -Infinity,
  clip: false,
});

/** The state of one level meter; events only store numbers, `tick` moves the shown values. */
export class LevelMeterState {
  channels: ChannelLevel[] = [freshChannel()];
  private lastFrame: number | null = null;

  ingest(peaks: readonly number[], rms: readonly number[]): void {
    const count = Math.max(1, peaks.length);
    while (this.channels.length < count) this.channels.push(freshChannel());
    this.channels.length = count;
    for (let i = 0; i < count; i++) {
      const ch = this.channels[i];
      ch.peakLin = peaks[i] ?? 0;
      ch.rmsLin = rms[i] ?? 0;
      if (ch.peakLin >= 1) ch.clip = true;
    }
  }

  /** Silence on every channel: what the meter falls back to once nothing runs. */
  silence(): void {
    for (const ch of this.channels) {
      ch.peakLin = 0;
      ch.rmsLin = 0;
    }
  }

  /**
   * One animation frame at time `now` (ms); the step is capped at 0.1 s. True while a shown value
   * still has to fall or a held peak is waiting to fall: the meter needs further frames.
   */
  tick(now: number): boolean {
    const dt = this.lastFrame === null ? 0 : Math.min(0.1, Math.max(0, (now - this.lastFrame) / 1000));
    this.lastFrame = now;
    let moving = false;
    for (const ch of this.channels) {
      const peak = linToDb(ch.peakLin);
      const rms = linToDb(ch.rmsLin);
      ch.shownPeak = fallToward(ch.shownPeak, peak, dt);
      ch.shownRms = fallToward(ch.shownRms, rms, dt);
      if (peak > ch.held) {
        ch.held = peak;
        ch.heldAt = now;
      } else if (now - ch.heldAt >= HOLD_MS) {
        ch.held = Math.max(ch.held - FALL_DB_PER_S * dt, peak);
      }
      if (ch.held < LEVEL_FLOOR_DB) ch.held = -Infinity;
      ch.max = Math.max(ch.max, peak);
      const floor = (db: number) => Math.max(db, LEVEL_FLOOR_DB);
      if (ch.shownPeak > floor(peak) || ch.shownRms > floor(rms) || ch.held > floor(peak)) moving = true;
    }
    return moving;
  }

  reset(): void {
    for (const ch of this.channels) {
      ch.held = -Infinity;
      ch.max = -Infinity;
      ch.clip = false;
    }
  }
}

/** "−∞" at or below the floor, otherwise one decimal. */
export function formatLevel(db: number): string {
  return db <= LEVEL_FLOOR_DB ? '−∞' : db.toFixed(1);
}

export type LevelTone = 'silent' | 'hot' | 'warm' | 'normal';

export function levelTone(db: number): LevelTone {
  if (db <= LEVEL_FLOOR_DB) return 'silent';
  if (db >= -1) return 'hot';
  if (db >= -6) return 'warm';
  return 'normal';
}
