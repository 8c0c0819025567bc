// Virtual devices made real from the page: added, named and given channels on the
// virtual-devices page, applied, they are sinks of the private PipeWire session; changed and
// removed, the session follows.
import assert from 'node:assert/strict';
import { TavrinApp, makeHome, waitFor } from '../support/tavrin_app.mjs';
import { pactl } from '../support/pipewire_session.mjs';

const step = (text) => console.error(`virtual devices app: ${text}`);
const home = makeHome('virtual-devices-app');
let app;

// The session's sinks of this application: name → channels, from `pactl list short sinks`.
async function ourSinks() {
  const rows = (await pactl('list', 'short', 'sinks')).split('\n').filter(Boolean).map((l) => l.split('\t'));
  return Object.fromEntries(rows.filter((r) => r[1].startsWith('tavrin.')).map((r) => [r[1], /(\d+)ch/.exec(r[3])?.[1]]));
}
const description = async (name) =>
  /Description: (.*)/.exec((await pactl('list', 'sinks')).split(/\n(?=Sink #)/).find((s) => s.includes(`Name: ${name}\n`)) ?? '')?.[1];

// Types into the device's name field as the user would.
async function rename(card, name) {
  const field = await app.element(`${card} input[aria-label="Device name"]`);
  await app.driver.clear(field);
  await app.driver.sendKeys(field, name);
}

try {
  app = await TavrinApp.launch(home.env);
  await app.go('/virtual-devices', 'virtual-devices');
  assert.deepEqual(await ourSinks(), {});

  await app.click('button', 'Add device');
  await app.click('button', 'Add device');
  const ids = await waitFor('two devices', async () => {
    const found = await app.execute("return [...document.querySelectorAll('[data-device]')].map((e) => e.dataset.device)");
    return found.length === 2 ? found : null;
  });
  const [first, second] = ids.map((id) => `[data-device="${id}"]`);
  await rename(first, 'Studio Out');
  await app.click(`${first} button[aria-pressed]`, /^\s*8\s*$/);
  await rename(second, 'Call Mix');
  await app.click(`${second} button[aria-label="Fewer channels"]`);
  await app.waitText('Changes not applied');
  await app.click('button', 'Apply');
  const applied = await waitFor('the sinks made', async () => {
    const sinks = await ourSinks();
    return Object.keys(sinks).length === 2 ? sinks : null;
  }, { timeoutMs: 30000 });
  assert.deepEqual(applied, { [`tavrin.${ids[0]}`]: '8', [`tavrin.${ids[1]}`]: '1' });
  assert.equal(await description(`tavrin.${ids[0]}`), 'Studio Out');
  assert.equal(await description(`tavrin.${ids[1]}`), 'Call Mix');
  await waitFor('the page clean', async () => !(await app.execute("return document.body.innerText.includes('Changes not applied')")));
  step(`applied: ${JSON.stringify(applied)}`);

  // One removed, the other renamed: the session follows on the next apply.
  await app.click(`${second} button[aria-label="Remove device"]`);
  await rename(first, 'Studio Main');
  await app.click('button', 'Apply');
  await waitFor('the session changed', async () => {
    const sinks = await ourSinks();
    return JSON.stringify(sinks) === JSON.stringify({ [`tavrin.${ids[0]}`]: '8' }) &&
      (await description(`tavrin.${ids[0]}`)) === 'Studio Main';
  }, { timeoutMs: 30000 });
  step('changed and removed');
  console.log('virtual devices app: passed');
} catch (e) {
  console.error(app?.output ?? '');
  console.error(e);
  process.exitCode = 1;
} finally {
  await app?.quit();
  home.remove();
}
