// The graph editor page with the fake core, on the page's own fake clock, for the browser tests
// of the editor and of the node faces.
import { openPage } from './browser-kit.mjs';

export const PIPELINE = { id: 'p', name: 'Edit me', nodes: [], edges: [], createdAt: 1, updatedAt: 1, version: 1 };

export const engine = (running) => ({
  active_pipeline_id: { value: running ? 'p' : null },
  list_input_devices: { value: [] },
  list_output_devices: { value: [] },
  list_audio_applications: { value: [] },
  reconcile_pipeline: { value: null },
  output_latency_ms: { value: 0 },
});

/** Opens pipeline "p" in the editor; `answers` and `stores` add to the engine's and the pipeline's. */
export async function openEditor(context, script, server, { running = false, pipeline = PIPELINE, answers = {}, stores = {}, os, settings = null, init = null } = {}) {
  const { page, errors } = await openPage(context, script, {
    answers: { ...engine(running), ...answers },
    stores: { 'pipelines.json': { 'pipeline:p': pipeline }, ...stores },
    ...(os ? { os } : {}),
  });
  if (settings) await page.addInitScript((s) => localStorage.setItem('app:settings', JSON.stringify(s)), settings);
  // Runs in the page after the fake core is in place: answers that keep state between calls.
  if (init) await page.addInitScript(init);
  await page.clock.install();
  await page.goto((await server.url) + '/pipelines/p');
  await page.getByRole('region', { name: 'Flow editor' }).waitFor();
  // From here on the page's time moves only when a test moves it.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  return { page, errors };
}

/**
 * Waits until `fn` holds in the page. The page's clock is paused, and the fake core answers on
 * its timers, so each round lets 10 ms of page time pass.
 */
export async function until(page, fn, arg) {
  const deadline = Date.now() + 10000;
  while (!(await page.evaluate(fn, arg))) {
    if (Date.now() > deadline) throw new Error(`condition not met: ${fn}`);
    await page.clock.runFor(10);
  }
}

/**
 * Opens the dropdown list of `button` (a SearchSelect's) and waits until it has flown in. Its
 * animation follows real time, not the page's clock. Clicked while it still moves, playwright finds
 * the target unstable and on its retry scrolls the canvas to it, which the flow scrolls back at once:
 * the press and the release then land on different rows and the click reaches neither.
 */
export async function openList(page, button) {
  await button.click();
  const handle = await button.elementHandle();
  await until(page, (b) => b.getAttribute('aria-expanded') === 'true' && b.nextElementSibling?.getAnimations().length === 0, handle);
  await handle.dispose();
}
