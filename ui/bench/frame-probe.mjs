// On-demand frame-time probe: ten meter nodes (3 level, 2 loudness, 2 waveform, 3 spectrum) fed
// at 30 Hz in headless Debian chromium. Prints the frame rate and interval percentiles. Run with
// `npm run bench:frames` (TAVRIN_CHROMIUM names another chromium binary; TAVRIN_PROBE_SHOT a
// screenshot file to write).
import { fileURLToPath } from 'node:url';
import { createServer } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';
import { launchBrowser } from '../tests/kit/browser-kit.mjs';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));
const server = await createServer({
  configFile: false,
  root: here('./frame-probe'),
  plugins: [tailwindcss(), svelte()],
  resolve: { alias: { $lib: here('../src/lib') } },
  server: { host: '127.0.0.1', port: 0, strictPort: false },
  logLevel: 'warn',
});
await server.listen();
const base = server.resolvedUrls.local[0];
const browser = await launchBrowser();
/** Frame intervals of one page over a measured window after a warm-up. */
async function probe(path, canvases) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(base + path);
  await page.waitForFunction(() => window.probe !== undefined);
  await page.waitForFunction((n) => document.querySelectorAll('canvas').length === n, canvases);
  await page.waitForTimeout(1500);
  await page.evaluate(() => window.probe.take());
  await page.waitForTimeout(5000);
  const frames = await page.evaluate(() => window.probe.take());
  if (canvases && process.env.TAVRIN_PROBE_SHOT) await page.screenshot({ path: process.env.TAVRIN_PROBE_SHOT, fullPage: true });
  await page.close();
  if (errors.length) throw new Error(errors.join('\n'));
  const sorted = [...frames].sort((x, y) => x - y);
  const pct = (p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
  const total = frames.reduce((x, y) => x + y, 0);
  return { fps: (frames.length / total) * 1000, p50: pct(50), p95: pct(95), p99: pct(99), over: frames.filter((f) => f > 25).length };
}

const line = (name, r) =>
  console.log(
    `${name}: ${r.fps.toFixed(1)} frames/s; interval ms median ${r.p50.toFixed(1)}, p95 ${r.p95.toFixed(1)}, p99 ${r.p99.toFixed(1)}; over 25 ms ${r.over}`,
  );
try {
  // the empty page in the same run is the reference for how much the loaded machine allows
  const reference = await probe('?empty', 0);
  const meters = await probe('', 5);
  line('reference (empty page)', reference);
  line('ten meters fed at 30 Hz', meters);
  console.log(`ratio meters / reference: ${(meters.fps / reference.fps).toFixed(3)}; 60 frames/s held: ${meters.fps >= 58 ? 'yes' : 'no'}`);
} finally {
  await browser.close();
  await server.close();
}
