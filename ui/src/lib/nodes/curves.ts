// What the effect faces draw: transfer curves, the equaliser's response and the time pictures
// of the delay and the reverb, from the settings alone.

const dbToLin = (db: number) => 10 ** (db / 20);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** Saturator output for input u: a tanh that approaches the ceiling. */
export function saturate(u: number, thresholdDb: number, driveDb: number): number {
  const t = dbToLin(thresholdDb);
  return t * Math.tanh((u * dbToLin(driveDb)) / t);
}

/** The saturator's 61-point curve as [input, output] pairs over -1.2 to 1.2. */
export function saturatorCurve(thresholdDb: number, driveDb: number): [number, number][] {
  return Array.from({ length: 61 }, (_, k) => {
    const u = -1.2 + (2.4 * k) / 60;
    return [u, saturate(u, thresholdDb, driveDb)];
  });
}

export const EQ_BANDS = [32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000] as const;
export const EQ_CROSSOVERS = [45.2548, 89.4427, 176.7767, 353.5534, 707.1068, 1414.2136, 2828.4271, 5656.8542, 11313.7085] as const;
export const EQ_RANGE_DB = 18;

export function eqBandLabel(hz: number): string {
  return hz >= 1000 ? `${hz / 1000}k` : String(hz);
}

/** The equaliser's response in dB at f: ten bands split by fourth-order crossovers. */
export function eqResponseDb(f: number, gainsDb: readonly (number | null | undefined)[]): number {
  const lp = (c: number) => 1 / (1 + (f / c) ** 4);
  const hp = (c: number) => 1 - lp(c);
  let sum = 0;
  let below = 1;
  for (let q = 0; q < 10; q++) {
    const w = q < 9 ? below * lp(EQ_CROSSOVERS[q]) : below;
    sum += dbToLin(gainsDb[q] ?? 0) * w;
    if (q < 9) below *= hp(EQ_CROSSOVERS[q]);
  }
  return 20 * Math.log10(Math.max(sum, 1e-12));
}

/** A fader value from a pointer position within the fader: top 18 dB, bottom -18 dB, 0.1 dB steps. */
export function faderValue(y: number, top: number, height: number): number {
  const v = EQ_RANGE_DB - clamp((y - top) / height, 0, 1) * 2 * EQ_RANGE_DB;
  return Math.round(v * 10) / 10 || 0;
}

/** The compressor's static gain reduction in dB for an input level. */
export function compressorReduction(inputDb: number, thresholdDb: number, ratio: number, kneeDb: number): number {
  const d = inputDb - thresholdDb;
  const h = kneeDb / 2;
  const slope = 1 - 1 / ratio;
  if (kneeDb > 0 && d > -h && d < h) return (slope * (d + h) ** 2) / (2 * kneeDb);
  return d > 0 ? d * slope : 0;
}

export function compressorOutput(inputDb: number, p: { thresholdDb: number; ratio: number; kneeDb: number; makeupDb: number }): number {
  return inputDb - compressorReduction(inputDb, p.thresholdDb, p.ratio, p.kneeDb) + p.makeupDb;
}

/** The gate's static output level: unity above the threshold, the range 3 dB below it. */
export function gateOutput(inputDb: number, thresholdDb: number, rangeDb: number): number {
  if (inputDb >= thresholdDb) return inputDb;
  const z = clamp((inputDb - (thresholdDb - 3)) / 3, 0, 1);
  return inputDb + (rangeDb - inputDb) * (1 - z * z);
}

export type GateState = 'open' | 'hold' | 'closed';

export function gateState(grLin: number): GateState {
  const g = clamp(grLin, 0, 1);
  return g > 0.85 ? 'open' : g > 0.15 ? 'hold' : 'closed';
}

/** Gain reduction in dB of a linear gain: 0 for none, 120 at most. */
export function reductionDb(grLin: number): number {
  return -20 * Math.log10(clamp(grLin, 0.000001, 1)) || 0;
}

export const GR_FALL_DB_PER_S = 18;

/** The shown reduction after dt seconds: rises at once, falls at 18 dB per second. */
export function nextShownReduction(shown: number, latest: number, dt: number): number {
  if (latest > shown) return latest;
  return Math.max(latest, shown - GR_FALL_DB_PER_S * Math.min(dt, 0.1));
}

export function reductionText(shown: number): string {
  return shown > 0.2 ? `-${shown.toFixed(1)}` : '0';
}

export function reductionColour(shown: number): string {
  return shown >= 6 ? '#ef4444' : shown >= 3 ? '#eab308' : '#22c55e';
}

export interface DelayTap {
  timeMs: number;
  amplitude: number;
}

/** The echoes the delay picture draws within its 2-second window. */
export function delayTaps(timeMs: number, feedback: number, mix: number): DelayTap[] {
  const taps: DelayTap[] = [];
  if (!(timeMs > 0)) return taps;
  for (let k = 1; k * timeMs <= 2000; k++) {
    const amplitude = mix * feedback ** (k - 1);
    if (!(amplitude > 0.03)) break;
    taps.push({ timeMs: k * timeMs, amplitude });
  }
  return taps;
}

/** The reverb picture's decay rate per second. */
export function reverbDecayRate(roomSize: number, damping: number): number {
  return (6 / (0.1 + 2.9 * roomSize)) * (1 + 1.5 * damping);
}
