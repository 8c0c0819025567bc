// What the real application keeps across a restart: the settings chosen on the settings page
// (workspace, start-up registration, theme), the window's size and place, and the pipelines
// (tests/app/pipelines_app.mjs restarts with one listed). A reset on the settings page returns
// to the defaults and also survives the restart.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { TavrinApp, makeHome, waitFor } from '../support/tavrin_app.mjs';

const step = (text) => console.error(`persistence app: ${text}`);
const home = makeHome('persistence-app');
const autostart = join(home.env.XDG_CONFIG_HOME, 'autostart');
let app;

const SECTION = (name) => `section[aria-label="${name}"]`;

// What the settings page shows, read from its controls.
const shown = () => app.execute(`
  const section = (name) => document.querySelector('section[aria-label="' + name + '"]');
  const pressed = (root) => [...root.querySelectorAll('button[aria-pressed="true"]')].map((b) => b.innerText.trim());
  const switches = Object.fromEntries([...section('Workspace').querySelectorAll('[role="switch"]'),
    ...section('Startup').querySelectorAll('[role="switch"]')]
    .map((b) => [b.getAttribute('aria-label'), b.getAttribute('aria-checked') === 'true']));
  return { pressed: pressed(section('Workspace')), theme: pressed(section('Appearance')),
    switches, dark: document.documentElement.classList.contains('dark'), shown: document.visibilityState === 'visible' };`);

const autostartEntries = () => (existsSync(autostart) ? readdirSync(autostart) : []);

try {
  app = await TavrinApp.launch(home.env);
  await app.go('/settings', 'settings');
  const defaults = await waitFor('the settings shown', async () => {
    const s = await shown();
    // Texts are read once the window is shown: a hidden page has no visible text.
    return s.shown && s.switches['Snap nodes to grid'] !== undefined ? s : null;
  });
  assert.deepEqual(defaults.theme, ['Dark']);
  assert.equal(defaults.switches['Snap nodes to grid'], false);
  assert.equal(defaults.switches['Launch on system startup'], false);
  assert.deepEqual(autostartEntries(), []);

  // Choices on the page, each as the user makes them.
  await app.click(`${SECTION('Workspace')} button`, 'Step');
  await app.click(`${SECTION('Workspace')} [role="switch"]`, 'Snap nodes to grid');
  await app.click(`${SECTION('Workspace')} button`, '40');
  await app.click(`${SECTION('Workspace')} button`, '50');
  await app.click(`${SECTION('Workspace')} [role="switch"]`, 'Animate cables');
  await app.click(`${SECTION('Startup')} [role="switch"]`, 'Launch on system startup');
  await app.click(`${SECTION('Appearance')} button`, 'Light');
  const chosen = await waitFor('the choices shown', async () => {
    const s = await shown();
    return s.theme[0] === 'Light' && s.switches['Launch on system startup'] ? s : null;
  });
  assert.deepEqual(chosen.pressed, ['Step', '40', '50']);
  assert.equal(chosen.dark, false);
  // Launching at login is the system's own registration.
  await waitFor('the login item written', () => autostartEntries().length === 1);

  // The window's size and place.
  const rect = { x: 40, y: 30, width: 1000, height: 700 };
  await app.driver.setWindowRect(rect);
  await waitFor('the window moved', async () => JSON.stringify(await app.driver.windowRect()) === JSON.stringify(rect));
  step('settings chosen, window moved');

  await app.quit();
  app = await TavrinApp.launch(home.env);
  await app.go('/settings', 'settings');
  const kept = await waitFor('the settings shown', async () => {
    const s = await shown();
    // Texts are read once the window is shown: a hidden page has no visible text.
    return s.shown && s.switches['Snap nodes to grid'] !== undefined ? s : null;
  });
  assert.deepEqual(kept, chosen);
  assert.deepEqual(await app.driver.windowRect(), rect);
  step('kept after a restart');

  // Reset: the workspace's defaults and no login item.
  await app.click(`${SECTION('Application')} button`, 'Reset workspace settings');
  await waitFor('the defaults shown', async () => !(await shown()).switches['Snap nodes to grid']);
  await waitFor('the login item removed', () => autostartEntries().length === 0);
  const reset = await shown();
  await app.quit();
  app = await TavrinApp.launch(home.env);
  await app.go('/settings', 'settings');
  await waitFor('the reset kept', async () => JSON.stringify(await shown()) === JSON.stringify(reset));
  assert.deepEqual(reset.pressed, defaults.pressed);
  step('reset kept after a restart');
  console.log('persistence app: passed');
} catch (e) {
  console.error(app?.output ?? '');
  console.error(e);
  process.exitCode = 1;
} finally {
  await app?.quit();
  home.remove();
}
