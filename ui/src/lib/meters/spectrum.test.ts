import { describe, expect, it } from 'vitest';
import { frequencyLines } from './draw';
import { BAND_COUNT, FFT_SIZE, SpectrumAnalyser, bandBins, createFft, fftInPlace, hannWindow, magnitudeToDb } from './spectrum';

function naiveDft(x: Float64Array, y: Float64Array) {
  const n = x.length;
  const re = new Float64Array(n);
  const im = new Float64Array(n);
  for (let k = 0; k < n; k++) {
    for (let t = 0; t < n; t++) {
      const a = (-2 * Math.PI * k * t) / n;
      re[k] += x[t] * Math.cos(a) - y[t] * Math.sin(a);
      im[k] += x[t] * Math.sin(a) + y[t] * Math.cos(a);
    }
  }
  return { re, im };
}

/** Deterministic pseudo-random fill. */
function noise(n: number, seed: number) {
  const out = new Float64Array(n);
  let s = seed;
  for (let i = 0; i < n; i++) {
    s = (s * 1103515245 + 12345) % 2147483648;
    out[i] = s / 1073741824 - 1;
  }
  return out;
}

const sine = (freq: number, rate: number, n = FFT_SIZE, amp = 1) =>
  Array.from({ length: n }, (_, i) => amp * Math.sin((2 * Math.PI * freq * i) / rate));

describe('fftInPlace', () => {
  it.each([1, 2, 8, 64, 512])('matches a naive DFT for %i complex points', (n) => {
    const x = noise(n, n);
    const y = noise(n, n + 7);
    const want = naiveDft(x, y);
    const re = x.slice();
    const im = y.slice();
    fftInPlace(re, im);
    for (let k = 0; k < n; k++) {
      expect(re[k]).toBeCloseTo(want.re[k], 9);
      expect(im[k]).toBeCloseTo(want.im[k], 9);
    }
  });

  it('refuses a size that is not a power of two', () => {
    expect(() => createFft(12)).toThrow(RangeError);
  });
});

describe('band map', () => {
  it('uses the Hann window with its ends at zero and its middle near one', () => {
    const w = hannWindow(FFT_SIZE);
    expect(w[0]).toBe(0);
    expect(w[FFT_SIZE - 1]).toBeCloseTo(0, 12);
    expect(w[2047]).toBeCloseTo(1, 6);
  });

  it('covers 20 Hz to 22050 Hz at 44100 Hz with non-empty bands', () => {
    const bins = bandBins(22050);
    const at = (b: number) => [bins[2 * b], bins[2 * b + 1]];
    // band 0 spans 20..21.8 Hz: floor(20/22050·2048) = 1, ceil(21.79/22050·2048) = 3
    expect(at(0)).toEqual([1, 3]);
    // band 40 spans 664.1..725.0 Hz
    expect(at(40)).toEqual([61, 68]);
    expect(at(79)).toEqual([1876, 2048]);
    for (let b = 0; b < BAND_COUNT; b++) {
      const [first, end] = at(b);
      expect(end).toBeGreaterThan(first);
      expect(first).toBeGreaterThanOrEqual(1);
      expect(end).toBeLessThanOrEqual(2048);
    }
  });

  it.each([
    [2048, 0],
    [204.8, -20],
    [0.0002048, -96],
    [0, -96],
  ])('magnitude %f gives %f dB', (m, dB) => {
    expect(magnitudeToDb(m)).toBeCloseTo(dB, 9);
  });
});

describe('SpectrumAnalyser', () => {
  const bandOf = (a: SpectrumAnalyser, freq: number) => {
    let best = 0;
    for (let b = 1; b < BAND_COUNT; b++) if (a.bands[b] > a.bands[best]) best = b;
    const top = a.top;
    const low = 20 * (top / 20) ** (best / BAND_COUNT);
    const high = 20 * (top / 20) ** ((best + 1) / BAND_COUNT);
    return { best, low, high, freq };
  };

  it('puts a 1 kHz tone at 44100 Hz into the band holding 1 kHz after the rate moves', () => {
    const a = new SpectrumAnalyser();
    for (let i = 0; i < 30; i++) a.ingest([sine(1000, 44100)], 44100, 0.5);
    expect(a.sampleRate).toBe(44100);
    expect(a.top).toBe(22050);
    const { low, high } = bandOf(a, 1000);
    expect(low).toBeLessThanOrEqual(1000 * 1.03);
    expect(high).toBeGreaterThanOrEqual(1000 / 1.03);
    // a full-scale sine with a Hann window peaks near -6 dB
    expect(Math.max(...a.bands)).toBeGreaterThan(-7.5);
    expect(Math.max(...a.bands)).toBeLessThan(-5.5);
  });

  it('moves bands by 0.575 up and 0.215 down with smoothing 0.5, by the loudest channel', () => {
    const a = new SpectrumAnalyser();
    a.ingest([sine(1000, 48000, FFT_SIZE, 0.001), sine(1000, 48000)], 48000, 0.5);
    const peak = Math.max(...a.bands);
    const b = a.bands.indexOf(peak);
    const full = -96 + (peak + 96) / 0.575;
    expect(full).toBeGreaterThan(-7.5);
    a.ingest([new Array(FFT_SIZE).fill(0)], 0, 0.5);
    expect(a.bands[b]).toBeCloseTo(peak + (-96 - peak) * 0.215, 9);
    expect(a.sampleRate).toBe(48000);
  });

  it('leaves the bands unchanged for an event with no channels and pads short blocks', () => {
    const a = new SpectrumAnalyser();
    a.ingest([sine(440, 48000, 1000)], 48000, 0);
    const before = Array.from(a.bands);
    expect(a.ingest([], 48000, 0)).toBe(false);
    expect(Array.from(a.bands)).toEqual(before);
    expect(Math.max(...before)).toBeGreaterThan(-40);
  });
});

describe('frequency grid', () => {
  it.each([
    [22050, ['20', '50', '100', '200', '500', '1k', '2k', '5k', '10k', '20k']],
    [8000, ['20', '50', '100', '200', '500', '1k', '2k', '5k']],
  ])('at a top of %i Hz', (top, labels) => {
    const lines = frequencyLines(top);
    expect(lines.map((l) => l.label)).toEqual(labels);
    expect(lines.filter((l) => l.major).map((l) => l.hz)).toEqual(lines.filter((l) => /^1/.test(l.label)).map((l) => l.hz));
  });
});
