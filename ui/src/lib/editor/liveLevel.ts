// Ballistics of the small live meters in device and input nodes: instant rise, 30 dB/s fall,
// a peak hold that stays 1.5 s and then falls at 20 dB/s.

import { LEVEL_FLOOR_DB, linToDb, levelPercent } from '$lib/meters/level';

const FALL_DB_PER_S = 30;
const HOLD_S = 1.5;
const HOLD_FALL_DB_PER_S = 20;
const MAX_STEP_S = 0.1;

export const LIVE_LEVEL_GRADIENT =
  'linear-gradient(to right, #22c55e 0%, #22c55e 70%, #eab308 70%, #eab308 90%, #f97316 90%, #f97316 95%, #ef4444 95%, #ef4444 100%)';

export interface LiveChannel {
  level: number;
  hold: number;
  holdAge: number;
}

export class LiveLevelState {
  channels: LiveChannel[] = [];
  private peaks: readonly number[] = [];
  private last: number | null = null;

  ingest(peaks: readonly number[]): void {
    this.peaks = peaks;
  }

  /** Silence on every channel: what the meter falls back to once nothing runs. */
  silence(): void {
    this.peaks = this.peaks.map(() => 0);
  }

  /**
   * One animation frame at `now` (ms); `dbOffset` is added to every level. True while a level
   * still falls or a held peak waits to fall: the meter needs further frames.
   */
  tick(now: number, dbOffset = 0): boolean {
    let moving = false;
    const dt = this.last === null ? 0 : Math.min(MAX_STEP_S, Math.max(0, (now - this.last) / 1000));
    this.last = now;
    while (this.channels.length < this.peaks.length) this.channels.push({ level: -Infinity, hold: -Infinity, holdAge: 0 });
    this.channels.length = this.peaks.length;
    for (let i = 0; i < this.peaks.length; i++) {
      const ch = this.channels[i];
      const m = linToDb(this.peaks[i]) + dbOffset;
      ch.level = m > ch.level ? m : Math.max(m, ch.level - FALL_DB_PER_S * dt);
      ch.holdAge += dt;
      if (m >= ch.hold) {
        ch.hold = m;
        ch.holdAge = 0;
      } else if (ch.holdAge > HOLD_S) {
        ch.hold = Math.max(m, ch.hold - HOLD_FALL_DB_PER_S * dt);
      }
      // Below the bar's floor a level is silence, and nothing is left to fall.
      if (ch.level < LEVEL_FLOOR_DB) ch.level = -Infinity;
      if (ch.hold < LEVEL_FLOOR_DB) ch.hold = -Infinity;
      if (ch.level > m || ch.hold > m) moving = true;
    }
    return moving;
  }
}

/** Position of a level on the -60..0 dB bar; a level that is not finite sits at 0. */
export const livePercent = (db: number) => (Number.isFinite(db) ? levelPercent(db) : 0);
