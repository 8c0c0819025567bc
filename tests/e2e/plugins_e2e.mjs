// The shell plugins from the real interface page, driven by WebKitWebDriver under Xvfb: the
// permission gate on each plugin command, store files that survive a restart and stay inside the
// data folder, launch at login, the opener handing one address to the desktop's opener, a message,
// an open and a save dialog answered by key presses, the main window's geometry restored, and exit and
// restart going through the pipeline stop.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { reportFailedLaunch } from '../support/tavrin_app.mjs';
import { Driver, descendants, endProcesses, freePort, waitFor, waitForOutput } from '../support/webdriver.mjs';

const binaryDir = process.env.TAVRIN_BINARY_DIR;
const binary = join(binaryDir, 'tavrin');
const home = mkdtempSync(join(tmpdir(), 'tavrin-plugins-e2e-'));
const bin = join(home, 'bin');
mkdirSync(bin);
// The desktop's opener: records how many arguments it got and each of them, one per line.
const opened = join(home, 'opened.txt');
writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\n{ printf '%s\\n' "$#"; printf '%s\\n' "$@"; } >> '${opened}'\n`);
chmodSync(join(bin, 'xdg-open'), 0o755);
const env = {
  ...process.env,
  HOME: home,
  PATH: `${bin}:${process.env.PATH}`,
  XDG_DATA_HOME: join(home, 'data'),
  XDG_CONFIG_HOME: join(home, 'config'),
  XDG_CACHE_HOME: join(home, 'cache'),
  // No file manager to ask: revealing falls back to opening the folder.
  DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}`,
  NO_COLOR: '1',
  TAVRIN_LOG: 'info',
};
delete env.GTK_USE_PORTAL;

const run = promisify(execFile);
const xdotool = async (...args) => (await run('xdotool', args, { env, timeout: 10000 })).stdout.trim();
const began = Date.now();
const step = (text) => console.error(`plugins e2e: ${text} (${Date.now() - began} ms)`);

// Calls through the page's bridge: {value} or {error}.
async function invoke(driver, cmd, args = {}) {
  return driver.executeAsync(`const [cmd, args, done] = arguments;
    window.__TAVRIN__.invoke(cmd, args).then((value) => done({ value }), (error) => done({ error: String(error) }));`,
  [cmd, args]);
}
// Starts a call and leaves it pending; its answer is read later with settled().
async function start(driver, name, cmd, args = {}) {
  await driver.execute(`const [name, cmd, args] = arguments; window.__calls = window.__calls || {};
    window.__TAVRIN__.invoke(cmd, args).then((value) => { window.__calls[name] = { value }; },
      (error) => { window.__calls[name] = { error: String(error) }; }); return null;`, [name, cmd, args]);
}
const settled = (driver, name) =>
  waitFor(`the answer of ${name}`, () => driver.execute('return (window.__calls || {})[arguments[0]] || null', [name]));

async function launch(driver) {
  try {
    await driver.newSession(binary, ['--automation']);
    // The main window is shown, with the interface in it, once the splash has gone.
    await waitFor('the main window shown', () =>
      driver.execute("return document.visibilityState === 'visible' && !!document.querySelector('main[data-route]')"),
    { timeoutMs: 40000 });
  } catch (e) {
    await reportFailedLaunch(driver);
    throw e;
  }
  // The splash may still be going away.
  const id = await waitFor('the main window alone on screen', async () => {
    const ids = (await xdotool('search', '--onlyvisible', '--name', '^Tavrin$')).split('\n').filter(Boolean);
    return ids.length === 1 ? ids[0] : null;
  });
  return { id, pid: Number(await xdotool('getwindowpid', id)) };
}

async function geometry(id) {
  const info = (await run('xwininfo', ['-id', id], { env })).stdout;
  const field = (name) => Number(new RegExp(`${name}: +(-?\\d+)`).exec(info)[1]);
  return { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height') };
}

const gone = (pid) => !existsSync(`/proc/${pid}`) || readFileSync(`/proc/${pid}/stat`, 'utf8').split(' ')[2] === 'Z';
const count = (text, part) => text.split(part).length - 1;

let driver = new Driver(await freePort(), env);
const apps = [];
const pids = [];
try {
  await driver.ready();
  const first = await launch(driver);
  apps.push(first.pid);
  pids.push(...descendants(first.pid));
  step('first run shown');

  // The gate, from the real page: the granted commands run (here they answer, or fail in the
  // plugin, never at the gate), the others are refused there. Window commands name a window that
  // does not exist so that they pass the gate without acting.
  const refusal = (cmd) => `Command ${cmd} not allowed in window main`;
  const gateTable = [
    ['plugin:app|version', {}, { value: '0.5.16' }],
    ['plugin:app|name', {}, { value: 'Tavrin' }],
    ['plugin:os|platform', {}, { value: 'linux' }],
    ['plugin:os|hostname', {}, 'allowed'],
    ['plugin:os|locale', {}, 'allowed'],
    ['plugin:path|join', { paths: ['/a', 'b', '../c'] }, { value: '/a/c' }],
    ['plugin:path|basename', { path: '/tmp/take.wav', ext: '.wav' }, { value: 'take' }],
    ['plugin:event|emit', { event: 'test://nobody', payload: 1 }, { value: null }],
    ['plugin:store|length', { rid: 999999 }, { error: 'resource id 999999 is invalid' }],
    ['plugin:resources|close', { rid: 999999 }, { error: 'resource id 999999 is invalid' }],
    ['plugin:window|minimize', { label: 'nope' }, { error: 'window not found: nope' }],
    ['plugin:window|toggle_maximize', { label: 'nope' }, { error: 'window not found: nope' }],
    ['plugin:window|internal_toggle_maximize', { label: 'nope' }, { error: 'window not found: nope' }],
    ['plugin:window|close', { label: 'nope' }, { error: 'window not found: nope' }],
    ['plugin:window|start_dragging', { label: 'nope' }, { error: 'window not found: nope' }],
    ['plugin:window|title', {}, { value: 'Tavrin' }],
    ['plugin:window|maximize', {}, 'refused'],
    ['plugin:window|set_title', { value: 'x' }, 'refused'],
    ['plugin:window|hide', {}, 'refused'],
    ['plugin:opener|open_path', { path: '/etc/passwd' }, 'refused'],
    ['plugin:global-shortcut|register_all', { shortcuts: [] }, 'refused'],
    ['plugin:window-state|save_window_state', { flags: 0 }, 'refused'],
    ['plugin:window-state|restore_state', { label: 'main', flags: 0 }, 'refused'],
    ['plugin:window-state|filename', {}, 'refused'],
    ['plugin:store|no_such_command', {}, 'refused'],
    ['get_logs', {}, 'allowed'],
    ['no_such_command', {}, { error: 'Command no_such_command not found' }],
  ];
  for (const [cmd, args, expected] of gateTable) {
    const got = await invoke(driver, cmd, args);
    if (expected === 'refused') assert.deepEqual(got, { error: refusal(cmd) }, cmd);
    else if (expected === 'allowed') assert.ok(!('error' in got), `${cmd}: ${got.error}`);
    else assert.deepEqual(got, expected, cmd);
  }
  // The OS values are in the page without a call.
  assert.deepEqual(await driver.execute('return [window.__TAVRIN_OS__.platform, window.__TAVRIN_OS__.family]'),
    ['linux', 'unix']);
  step('gate table');

  // Stores: values as [value, present]; one saved at once, one left to the automatic save.
  const load = (path, options = {}) => invoke(driver, 'plugin:store|load', { path, options });
  const { value: rid } = await load('settings.json', { autoSave: false });
  assert.equal(typeof rid, 'number');
  assert.deepEqual(await load('settings.json'), { value: rid });
  const store = (cmd, args = {}) => invoke(driver, `plugin:store|${cmd}`, { rid, ...args });
  assert.deepEqual(await store('set', { key: 'theme', value: 'dark' }), { value: null });
  assert.deepEqual(await store('set', { key: 'zoom', value: { level: 1.25 } }), { value: null });
  assert.deepEqual(await store('get', { key: 'theme' }), { value: ['dark', true] });
  assert.deepEqual(await store('get', { key: 'missing' }), { value: [null, false] });
  assert.deepEqual(await store('delete', { key: 'zoom' }), { value: true });
  assert.deepEqual(await store('keys'), { value: ['theme'] });
  assert.deepEqual(await store('get', {}), { error: 'invalid args `key` for command `get`: command get missing required key key' });
  assert.deepEqual(await store('save'), { value: null });
  assert.deepEqual(JSON.parse(readFileSync(join(home, 'data', 'app.tavrin.desktop', 'settings.json'), 'utf8')), { theme: 'dark' });
  const { value: later } = await load('nested/pipelines.json', { defaults: { version: 3 } });
  assert.deepEqual(await invoke(driver, 'plugin:store|set', { rid: later, key: 'list', value: ['a'] }), { value: null });
  // Names that would leave the data folder are refused before anything is opened.
  for (const [path, error] of [
    ['/etc/passwd', 'store path /etc/passwd is absolute: stores are named relative to the application data folder'],
    ['../outside.json', 'store path ../outside.json leaves the application data folder ("..")'],
    ['nested/../../outside.json', 'store path nested/../../outside.json leaves the application data folder ("..")'],
    ['', 'store path is empty'],
  ]) {
    assert.deepEqual(await load(path), { error }, path);
  }
  assert.ok(!existsSync(join(home, 'data', 'outside.json')));
  step('stores');

  // Launch at login: the entry is written with the program's path, read back and removed.
  const entry = join(home, 'config', 'autostart', 'tavrin.desktop');
  assert.deepEqual(await invoke(driver, 'plugin:autostart|is_enabled'), { value: false });
  assert.deepEqual(await invoke(driver, 'plugin:autostart|enable'), { value: null });
  assert.match(readFileSync(entry, 'utf8'), new RegExp(`^Exec=${binary.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`, 'm'));
  assert.deepEqual(await invoke(driver, 'plugin:autostart|is_enabled'), { value: true });
  assert.deepEqual(await invoke(driver, 'plugin:autostart|disable'), { value: null });
  assert.ok(!existsSync(entry));
  assert.deepEqual(await invoke(driver, 'plugin:autostart|is_enabled'), { value: false });
  step('autostart');

  // The opener: an address with shell metacharacters arrives whole, as one argument; addresses
  // outside the scope never reach it; revealing a file opens its folder when no file manager answers.
  const url = "https://127.0.0.1:9/a b?x=1&y=2;touch pwned'$(id)";
  assert.deepEqual(await invoke(driver, 'plugin:opener|open_url', { url }), { value: null });
  for (const bad of ['file:///etc/passwd', 'javascript:alert(1)', 'ftp://127.0.0.1/']) {
    assert.deepEqual(await invoke(driver, 'plugin:opener|open_url', { url: bad }), { error: `not allowed to open url ${bad}` });
  }
  const take = join(home, 'take one.wav');
  writeFileSync(take, '');
  assert.deepEqual(await invoke(driver, 'plugin:opener|reveal_item_in_dir', { paths: [take] }), { value: null });
  assert.deepEqual(await invoke(driver, 'plugin:opener|reveal_item_in_dir', { paths: ['relative.wav'] }),
    { error: 'cannot reveal relative.wav: no such file' });
  await waitFor('both openings recorded', () => existsSync(opened) && readFileSync(opened, 'utf8').split('\n').length >= 5);
  assert.deepEqual(readFileSync(opened, 'utf8').split('\n'), ['1', url, '1', `file://${encodeURI(home)}`, '']);
  assert.ok(!existsSync(join(home, 'pwned')));
  step('opener');

  // Dialogs, answered by key presses: the message's default button, the save dialog's name field.
  const dialogWindow = async (title) => waitFor(`the dialog "${title}"`, async () => {
    try {
      return (await xdotool('search', '--onlyvisible', '--name', `^${title}$`)).split('\n')[0];
    } catch {
      return null;
    }
  });
  const press = async (id, key) => {
    await xdotool('windowfocus', '--sync', id);
    await xdotool('key', '--clearmodifiers', key);
  };
  await start(driver, 'ask', 'plugin:dialog|message', { message: 'Replace the take?', title: 'Ask test', kind: 'warning', buttons: 'OkCancel' });
  await press(await dialogWindow('Ask test'), 'Return');
  assert.deepEqual(await settled(driver, 'ask'), { value: true });
  await start(driver, 'cancelled', 'plugin:dialog|message', { message: 'Discard?', title: 'Cancel test', buttons: 'OkCancel' });
  await press(await dialogWindow('Cancel test'), 'Escape');
  assert.deepEqual(await settled(driver, 'cancelled'), { value: false });
  await start(driver, 'save', 'plugin:dialog|save', {
    options: { title: 'Save test', defaultPath: join(home, 'mix.wav'), filters: [{ name: 'WAV', extensions: ['wav'] }] },
  });
  await press(await dialogWindow('Save test'), 'Return');
  assert.deepEqual(await settled(driver, 'save'), { value: join(home, 'mix.wav') });
  // A name that is taken is only given once the user agreed to replace the file.
  writeFileSync(join(home, 'mix.wav'), 'kept');
  const visible = async () => (await xdotool('search', '--onlyvisible', '--maxdepth', '1', '--name', '.*')).split('\n');
  await start(driver, 'replace', 'plugin:dialog|save', { options: { title: 'Replace test', defaultPath: join(home, 'mix.wav') } });
  const chooser = await dialogWindow('Replace test');
  const before = await visible();
  await press(chooser, 'Return');
  const confirm = await waitFor('the replace question', async () => (await visible()).find((id) => !before.includes(id)));
  assert.equal(await driver.execute("return (window.__calls || {}).replace || null"), null);
  await press(confirm, 'alt+r');
  assert.deepEqual(await settled(driver, 'replace'), { value: join(home, 'mix.wav') });
  // The open dialog gives the file typed into its location field.
  await start(driver, 'open', 'plugin:dialog|open', {
    options: { title: 'Open test', defaultPath: home, filters: [{ name: 'Audio', extensions: ['wav'] }] },
  });
  const opener = await dialogWindow('Open test');
  await press(opener, 'ctrl+l');
  await xdotool('type', '--delay', '20', join(home, 'mix.wav'));
  await press(opener, 'Return');
  assert.deepEqual(await settled(driver, 'open'), { value: join(home, 'mix.wav') });
  await start(driver, 'none', 'plugin:dialog|save', { options: { title: 'Cancel save test' } });
  await press(await dialogWindow('Cancel save test'), 'Escape');
  assert.deepEqual(await settled(driver, 'none'), { value: null });
  step('dialogs');

  // The main window moved and resized; closing it from the page ends the run, the pipeline first.
  await driver.request('POST', driver.s('/window/rect'), { x: 40, y: 30, width: 1000, height: 700 });
  await waitFor('the window moved', async () => {
    const g = await geometry(first.id);
    return g.x === 40 && g.y === 30 && g.width === 1000 && g.height === 700;
  });
  // The window may be gone before the driver hears back from the script that asked.
  await start(driver, 'close', 'plugin:window|close').catch(() => {});
  await waitFor('the first run to end', () => gone(first.pid), { timeoutMs: 30000 });
  await waitForOutput(() => driver.output, /stopping pipeline before exit/);
  assert.equal(count(driver.output, 'stopping pipeline before exit'), 1);
  await driver.deleteSession().catch(() => {});
  driver.stop();
  step('first run closed');

  const state = JSON.parse(readFileSync(join(home, 'config', 'app.tavrin.desktop', '.window-state.json'), 'utf8'));
  assert.deepEqual(Object.keys(state), ['main']);
  assert.deepEqual(state.main, { x: 40, y: 30, width: 1000, height: 700, maximized: false });

  // Second run: the stores and the window as they were left.
  driver = new Driver(await freePort(), env);
  await driver.ready();
  const second = await launch(driver);
  apps.push(second.pid);
  pids.push(...descendants(second.pid));
  assert.deepEqual(await geometry(second.id), { x: 40, y: 30, width: 1000, height: 700 });
  const { value: again } = await invoke(driver, 'plugin:store|load', { path: 'settings.json' });
  assert.deepEqual(await invoke(driver, 'plugin:store|get', { rid: again, key: 'theme' }), { value: ['dark', true] });
  const { value: nested } = await invoke(driver, 'plugin:store|load', { path: 'nested/pipelines.json' });
  assert.deepEqual(await invoke(driver, 'plugin:store|entries', { rid: nested }), { value: [['list', ['a']], ['version', 3]] });
  step('second run restored');

  // A restart stops the pipeline and starts the same program again in the same process.
  await start(driver, 'restart', 'plugin:process|restart').catch(() => {});
  await waitFor('the restarted program', () => count(driver.output, 'app started') === 2, { timeoutMs: 30000 });
  assert.equal(count(driver.output, 'stopping pipeline before exit'), 1);
  assert.ok(!gone(second.pid));
  step('restarted');
} catch (e) {
  console.error(driver.output);
  throw e;
} finally {
  const all = [...new Set([...apps, ...pids, ...apps.flatMap((p) => descendants(p))])];
  for (const pid of apps.filter((p) => !gone(p))) process.kill(pid, 'SIGTERM');
  await endProcesses(all, { timeoutMs: 15000 });
  await driver.deleteSession().catch(() => {});
  driver.stop();
  rmSync(home, { recursive: true, force: true });
}
console.log('plugins e2e: passed');
