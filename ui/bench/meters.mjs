// On-demand benchmark of the meters' per-event work: the spectrum's 4096-point FFT with the
// 80-band map (stereo and single channel) and the waveform's block ingestion. Bundles the
// meter modules with esbuild and prints time per event and its share of the 0.5 ms goal and of
// the 33 ms event period. Run with `npm run bench:meters`.
import { build } from 'esbuild';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('..', import.meta.url));
const out = await build({
  stdin: {
    contents: `export * from './src/lib/meters/spectrum'; export * from './src/lib/meters/waveform';`,
    resolveDir: root,
    loader: 'ts',
  },
  bundle: true,
  format: 'esm',
  platform: 'neutral',
  write: false,
  logLevel: 'silent',
});
const m = await import('data:text/javascript;base64,' + Buffer.from(out.outputFiles[0].text).toString('base64'));

const GOAL_MS = 0.5;
const PERIOD_MS = 33;
const block = (n, f, rate) => Array.from({ length: n }, (_, i) => 0.5 * Math.sin((2 * Math.PI * f * i) / rate) + 0.01 * ((i * 7919) % 13));

/** Median over rounds of the mean time per call, in ms. */
function measure(fn, { rounds = 15, minMs = 40 } = {}) {
  let n = 1;
  for (;;) {
    const t0 = performance.now();
    for (let i = 0; i < n; i++) fn();
    if (performance.now() - t0 >= minMs) break;
    n *= 2;
  }
  const samples = [];
  for (let r = 0; r < rounds; r++) {
    const t0 = performance.now();
    for (let i = 0; i < n; i++) fn();
    samples.push((performance.now() - t0) / n);
  }
  samples.sort((a, b) => a - b);
  return samples[samples.length >> 1];
}

const rows = [];
const report = (name, ms, goal) =>
  rows.push({
    case: name,
    'ms/event': ms.toFixed(4),
    'x goal': goal ? (ms / goal).toFixed(3) : '',
    '% of 33 ms': ((ms / PERIOD_MS) * 100).toFixed(2),
  });

const mono = [block(4096, 1000, 48000)];
const stereo = [block(4096, 1000, 48000), block(4096, 3000, 48000)];
const warm = new m.SpectrumAnalyser();
measure(() => warm.ingest(stereo, 48000, 0.5), { rounds: 3 });
const a1 = new m.SpectrumAnalyser();
report('spectrum 4096 FFT + 80 bands, 1 ch', measure(() => a1.ingest(mono, 48000, 0.5)), GOAL_MS);
const a2 = new m.SpectrumAnalyser();
report('spectrum 4096 FFT + 80 bands, 2 ch (goal per ch)', measure(() => a2.ingest(stereo, 48000, 0.5)), 2 * GOAL_MS);
const re = new Float64Array(4096);
const im = new Float64Array(4096);
const fft = m.createFft(4096);
report('bare 4096 FFT', measure(() => fft(re.fill(0.25), im.fill(0))), GOAL_MS);
const bins = new Int32Array(160);
report('band map rebuild (rate change)', measure(() => m.bandBins(22050, bins)), 0);

const wave = new m.WaveformState(1200, 4);
const wblock = [block(1024, 440, 48000), block(1024, 660, 48000)];
report('waveform ingest, 2 ch, 1200 px, segs 4', measure(() => wave.ingest(wblock)), 0);
const wave16 = new m.WaveformState(1200, 16);
report('waveform ingest, 2 ch, 1200 px, segs 16', measure(() => wave16.ingest(wblock)), 0);
for (let i = 0; i < 300; i++) wave.ingest(wblock);
let s = 1;
report('waveform rebuild from 300 blocks (zoom)', measure(() => wave.configure(1200, (s = (s % 16) + 1)), { rounds: 7 }), 0);

console.table(rows);
const worst = Number(rows[0]['ms/event']);
console.log(`spectrum per event (1 ch): ${worst.toFixed(4)} ms, goal ${GOAL_MS} ms: ${worst < GOAL_MS ? 'met' : 'MISSED'}`);
