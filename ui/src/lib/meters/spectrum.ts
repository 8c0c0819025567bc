// Spectrum analysis in page code: a 4096-point Hann-windowed radix-2 FFT folded into 80
// logarithmic bands. Every array is allocated once per analyser and reused per event.

export const FFT_SIZE = 4096;
export const BAND_COUNT = 80;
const HALF = FFT_SIZE / 2;
const MAX_CHANNELS = 8;
export const SPECTRUM_FLOOR_DB = -96;

export type Transform = (re: Float64Array, im: Float64Array) => void;

/**
 * An in-place iterative radix-2 transform of `n` points (a power of two) with its bit-reversal
 * and twiddle tables computed once.
 */
export function createFft(n: number): Transform {
  if (n < 1 || (n & (n - 1)) !== 0) throw new RangeError(`FFT size ${n} is not a power of two`);
  const rev = new Uint32Array(n);
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    rev[i] = j;
  }
  const half = n >> 1;
  const cos = new Float64Array(half);
  const sin = new Float64Array(half);
  for (let k = 0; k < half; k++) {
    cos[k] = Math.cos((2 * Math.PI * k) / n);
    sin[k] = -Math.sin((2 * Math.PI * k) / n);
  }
  return (re, im) => {
    for (let i = 1; i < n; i++) {
      const j = rev[i];
      if (i < j) {
        let t = re[i];
        re[i] = re[j];
        re[j] = t;
        t = im[i];
        im[i] = im[j];
        im[j] = t;
      }
    }
    for (let len = 2; len <= n; len <<= 1) {
      const h = len >> 1;
      const stride = n / len;
      for (let start = 0; start < n; start += len) {
        for (let k = 0, t = 0; k < h; k++, t += stride) {
          const a = start + k;
          const b = a + h;
          const cr = cos[t];
          const ci = sin[t];
          const xr = re[b] * cr - im[b] * ci;
          const xi = re[b] * ci + im[b] * cr;
          re[b] = re[a] - xr;
          im[b] = im[a] - xi;
          re[a] += xr;
          im[a] += xi;
        }
      }
    }
  };
}

const transforms = new Map<number, Transform>();

/** In-place transform of any power-of-two length, tables cached per length. */
export function fftInPlace(re: Float64Array, im: Float64Array): void {
  let t = transforms.get(re.length);
  if (!t) transforms.set(re.length, (t = createFft(re.length)));
  t(re, im);
}

export function hannWindow(n: number): Float64Array {
  const w = new Float64Array(n);
  for (let i = 0; i < n; i++) w[i] = 0.5 * (1 - Math.cos((2 * Math.PI * i) / (n - 1)));
  return w;
}

/** First and end (exclusive) bin of each band for the given top frequency, packed pairs. */
export function bandBins(top: number, out: Int32Array = new Int32Array(BAND_COUNT * 2)): Int32Array {
  const ratio = top / 20;
  for (let b = 0; b < BAND_COUNT; b++) {
    const low = 20 * ratio ** (b / BAND_COUNT);
    const high = 20 * ratio ** ((b + 1) / BAND_COUNT);
    const first = Math.max(1, Math.floor((low / top) * HALF));
    out[2 * b] = first;
    out[2 * b + 1] = Math.min(HALF, Math.max(first + 1, Math.ceil((high / top) * HALF)));
  }
  return out;
}

export function magnitudeToDb(mag: number): number {
  const v = mag / HALF;
  return v <= 0.0000001 ? SPECTRUM_FLOOR_DB : Math.max(SPECTRUM_FLOOR_DB, 20 * Math.log10(v));
}

export class SpectrumAnalyser {
  sampleRate = 48000;
  readonly bands = new Float64Array(BAND_COUNT).fill(SPECTRUM_FLOOR_DB);
  private readonly window = hannWindow(FFT_SIZE);
  private readonly re = new Float64Array(FFT_SIZE);
  private readonly im = new Float64Array(FFT_SIZE);
  // Largest squared bin magnitude per band over the analysed channels.
  private readonly peak = new Float64Array(BAND_COUNT);
  private readonly fft = createFft(FFT_SIZE);
  private bins = bandBins(24000);

  get top(): number {
    return this.sampleRate / 2;
  }

  /** Analyses one scope block; false when it carries no channels (nothing changes). */
  ingest(data: readonly (ArrayLike<number> | null | undefined)[], sampleRate: number, smoothing: number): boolean {
    if (sampleRate > 0 && sampleRate !== this.sampleRate) {
      this.sampleRate = sampleRate;
      bandBins(this.top, this.bins);
    }
    const channels = Math.min(MAX_CHANNELS, data.length);
    if (channels === 0) return false;
    const len = Math.min(FFT_SIZE, data[0]?.length ?? 0);
    const { re, im, window, peak, bins, fft } = this;
    peak.fill(0);
    for (let c = 0; c < channels; c++) {
      const samples = data[c];
      const n = Math.min(len, samples?.length ?? 0);
      for (let i = 0; i < n; i++) re[i] = (samples as ArrayLike<number>)[i] * window[i];
      re.fill(0, n);
      im.fill(0);
      fft(re, im);
      for (let b = 0; b < BAND_COUNT; b++) {
        let m = peak[b];
        for (let k = bins[2 * b], end = bins[2 * b + 1]; k < end; k++) {
          const sq = re[k] * re[k] + im[k] * im[k];
          if (sq > m) m = sq;
        }
        peak[b] = m;
      }
    }
    const s = Math.min(1, Math.max(0, Number.isFinite(smoothing) ? smoothing : 0.5));
    const up = 1 - 0.85 * s;
    const down = 0.4 - 0.37 * s;
    for (let b = 0; b < BAND_COUNT; b++) {
      const level = magnitudeToDb(Math.sqrt(peak[b]));
      const cur = this.bands[b];
      this.bands[b] = cur + (level - cur) * (level > cur ? up : down);
    }
    return true;
  }
}
