// The pipelines page in the real application: the empty list, a pipeline made from a template,
// still listed after the application was restarted, then deleted; the About dialog's version;
// the title bar's update check, its outcome in the sidebar; the title bar minimising, maximising
// and closing the window, which ends the process, and the next run showing it maximized again.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { TavrinApp, makeHome, output, startWindowManager, waitFor } from '../support/tavrin_app.mjs';
import { waitForOutput } from '../support/webdriver.mjs';

const version = JSON.parse(readFileSync(join(process.env.TAVRIN_SOURCE_DIR, 'ui', 'package.json'), 'utf8')).version;
const step = (text) => console.error(`pipelines app: ${text}`);
const home = makeHome('pipelines-app');
const wm = await startWindowManager(home.env);
let app;

// What the X server says of the application's main window: its id and ICCCM state.
async function mainWindow() {
  const ids = (await output(home.env, 'xdotool', 'search', '--name', '^Tavrin$').catch(() => '')).split('\n').filter(Boolean);
  for (const id of ids) {
    const state = await output(home.env, 'xprop', '-id', id, 'WM_STATE').catch(() => '');
    const pid = Number((await output(home.env, 'xdotool', 'getwindowpid', id).catch(() => '0')).trim());
    const attrs = await output(home.env, 'xwininfo', '-id', id).catch(() => '');
    if (pid === app.pid && /Width: 1[0-9]{3}/.test(attrs)) {
      return { id, state: /window state: (\w+)/.exec(state)?.[1] ?? 'none' };
    }
  }
  return null;
}

try {
  app = await TavrinApp.launch(home.env);
  await app.waitRoute('pipelines');
  await app.waitText('No pipelines yet');
  step('empty list');

  // "New pipeline" opens the picker; a template makes the pipeline and opens it in the editor.
  await app.click('button', 'New pipeline');
  await app.click('[data-template="push-to-talk"]');
  const { pipelineId } = await app.waitRoute('editor');
  assert.ok(pipelineId);
  await app.go('/', 'pipelines');
  await app.element(`li[data-pipeline="${pipelineId}"]`, 'Pipeline 1');
  assert.match(await app.execute(`return document.querySelector('li[data-pipeline="${pipelineId}"]').innerText`), /3 nodes/);
  step('pipeline made from a template');

  await app.quit();
  app = await TavrinApp.launch(home.env);
  await app.waitRoute('pipelines');
  await app.element(`li[data-pipeline="${pipelineId}"]`, 'Pipeline 1');
  step('listed after a restart');

  // The editor's title bar: its menu's About dialog shows this build's version.
  await app.click(`li[data-pipeline="${pipelineId}"] a`, 'Pipeline 1');
  await app.waitRoute('editor');
  await app.click('button[aria-label="Menu"]');
  await app.click('button[role="menuitem"]', 'About Tavrin');
  // The pill's own text: the driver's visible text waits on the dialog's fade-in, which the page
  // may not draw for a long while on a loaded machine.
  await app.element('[data-version]');
  await waitFor('the version shown', async () =>
    (await app.execute("return document.querySelector('[data-version]')?.textContent ?? null")) === `v${version}`);
  await app.click('[role="dialog"] button.button-main', 'Close');
  await waitFor('the About dialog closed', async () => (await app.driver.find('[data-version]')) === null);
  step(`About shows v${version}`);

  // "Check for Updates…" runs a check that is not silent: its failure (this build has no
  // update feed it can reach) shows in the update dialog and as the sidebar's notice.
  assert.equal(await app.driver.find('[data-update-notice]'), null);
  await app.click('button[aria-label="Menu"]');
  await app.click('button[role="menuitem"]', 'Check for Updates');
  await app.element('[data-update-notice]', 'Update check failed', 20000);
  await app.waitText('Open Settings for details', '[data-update-notice]');
  await app.element('[data-update-phase="error"]');
  await app.click('[role="dialog"] button', 'Dismiss');
  await waitFor('the notice gone with the dismissed error', async () => (await app.driver.find('[data-update-notice]')) === null);
  step('the update check from the title bar: its failure in the dialog and the sidebar notice');

  // "Minimize" iconifies the window (the window manager answers the request); activating it
  // brings it back.
  const before = await waitFor('the main window', mainWindow);
  assert.equal(before.state, 'Normal');
  // Pressed from a script: the driver's own click waits for the page to draw again, which an
  // iconified window need not do before it is restored.
  await app.element('header button[aria-label="Minimize"]');
  await app.execute(`document.querySelector('header button[aria-label="Minimize"]').click(); return null;`);
  await waitFor('the window iconified', async () => (await mainWindow())?.state === 'Iconic');
  await output(home.env, 'xdotool', 'windowactivate', before.id);
  await waitFor('the window restored', async () => (await mainWindow())?.state === 'Normal');
  step('minimized and restored');

  // "Maximize" toggles: the window manager maximizes the window, and a second press, once the
  // shell knows it is maximized, gives it its size back.
  const netState = () => output(home.env, 'xprop', '-id', before.id, '_NET_WM_STATE').catch(() => '');
  const shellSaysMaximized = async () => (await app.invoke('plugin:window|is_maximized')).value;
  await app.click('header button[aria-label="Maximize"]');
  await waitFor('the window maximized', async () => /_NET_WM_STATE_MAXIMIZED_VERT/.test(await netState()));
  await waitFor('the shell to see it maximized', async () => (await shellSaysMaximized()) === true);
  await app.click('header button[aria-label="Maximize"]');
  await waitFor('the window unmaximized', async () => !/_NET_WM_STATE_MAXIMIZED/.test(await netState()));
  await waitFor('the shell to see it unmaximized', async () => (await shellSaysMaximized()) === false);
  step('maximized and restored');

  // Deleting asks first; confirmed, the list is empty again.
  await app.go('/', 'pipelines');
  await app.click(`li[data-pipeline="${pipelineId}"] button[aria-label="Delete pipeline"]`);
  await app.waitText('Delete "Pipeline 1"?');
  await app.click('[role="dialog"] button', 'Delete');
  await app.waitText('No pipelines yet');
  assert.equal(await app.driver.find(`li[data-pipeline="${pipelineId}"]`), null);
  step('deleted');

  // The title bar's "Close" closes the window, and with it the process ends. The window goes
  // maximized: the next run shows it maximized again, over the size it had before.
  await app.click('button', 'New pipeline');
  await app.click('[data-template="blank"]');
  await app.waitRoute('editor');
  await app.click('header button[aria-label="Maximize"]');
  await waitFor('the shell to see it maximized', async () => (await shellSaysMaximized()) === true);
  await app.click('header button[aria-label="Close"]', '', { closesWindow: true });
  await app.exited();
  await waitForOutput(() => app.output, /stopping pipeline before exit/);
  const kept = JSON.parse(readFileSync(join(home.home, 'config', 'app.tavrin.desktop', '.window-state.json'), 'utf8'));
  assert.deepEqual({ ...kept.main, x: 0, y: 0 }, { x: 0, y: 0, width: 1200, height: 800, maximized: true });
  step('closed from the title bar');

  await app.quit(); // the driver and what is left of the closed run
  app = await TavrinApp.launch(home.env);
  await app.waitRoute('pipelines');
  await waitFor('the window maximized again', async () => (await shellSaysMaximized()) === true);
  step('maximized again after a restart');
  console.log('pipelines app: passed');
} catch (e) {
  console.error(app?.output ?? '');
  console.error(e);
  process.exitCode = 1;
} finally {
  await app?.quit();
  await wm.stop();
  home.remove();
}
