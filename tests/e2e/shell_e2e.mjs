// The real application driven by WebKitWebDriver under Xvfb: the splash is mapped at its size,
// then the main window shows the interface's index from the embedded assets; routes reload to
// the right page, a missing path falls back to the entry page, calls without the run's key and
// navigation off the application's origin are refused, and closing the session ends the process.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { Driver, descendants, endProcesses, freePort, waitFor, waitForOutput } from '../support/webdriver.mjs';

const binaryDir = process.env.TAVRIN_BINARY_DIR;
const sourceDir = process.env.TAVRIN_SOURCE_DIR;
const binary = join(binaryDir, 'tavrin');
const artifacts = join(binaryDir, 'e2e', 'shell');
mkdirSync(artifacts, { recursive: true });
const home = mkdtempSync(join(tmpdir(), 'tavrin-e2e-'));
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, 'data'),
  XDG_CONFIG_HOME: join(home, 'config'),
  XDG_CACHE_HOME: join(home, 'cache'),
  NO_COLOR: '1',
  TAVRIN_LOG: 'info,startup::splash=debug',
};

// Web links the window hands to "the system's browser" go to a stub that only records them.
const opened = join(home, 'opened.txt');
mkdirSync(join(home, 'data', 'applications'), { recursive: true });
mkdirSync(join(home, 'config'), { recursive: true });
writeFileSync(join(home, 'data', 'applications', 'tavrin-test-browser.desktop'),
  `[Desktop Entry]\nType=Application\nName=Stub\nExec=/bin/sh -c 'echo "$1" >> ${opened}' sh %u\n` +
  'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n');
writeFileSync(join(home, 'config', 'mimeapps.list'),
  '[Default Applications]\nx-scheme-handler/http=tavrin-test-browser.desktop\nx-scheme-handler/https=tavrin-test-browser.desktop\n');

const run = promisify(execFile);
async function xa(cmd, ...args) {
  return (await run(cmd, args, { env, timeout: 10000 })).stdout.trim();
}

const began = Date.now();
const step = (text) => console.error(`shell e2e: ${text} (${Date.now() - began} ms)`);

const look = ({ width, height, depth, decorated }) => ({ width, height, depth, decorated });

// One pixel of a window as the X server holds it, as CSS writes it: "rgb(r, g, b)".
async function pixel(id, x, y) {
  const text = await xa('import', '-window', id, '-crop', `1x1+${x}+${y}`, '+repage', '-depth', '8', 'txt:-');
  const [, r, g, b] = /\((\d+),(\d+),(\d+)/.exec(text.split('\n')[1] ?? '') ?? [];
  return `rgb(${r}, ${g}, ${b})`;
}

// Records every change of the set of mapped windows titled "Tavrin" from the X server's map and
// unmap events, watched from before the application starts: a window shown for a moment only is
// still seen, however loaded the machine and however long the driver takes to answer.
class WindowWatch {
  constructor() {
    this.states = [];
    this.mapped = new Map();
    this.child = spawn(join(binaryDir, 'tests', 'e2e', 'x_map_watch'), [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.ready = new Promise((resolve, reject) => {
      this.child.once('error', reject);
      createInterface({ input: this.child.stdout }).on('line', (line) => this.take(JSON.parse(line), resolve));
    });
  }
  take(event, ready) {
    if (event.event === 'ready') return ready();
    if (event.event === 'map' && event.name === 'Tavrin') {
      // Motif hints: flags, functions, decorations, ...; no decorations bit set means undecorated.
      const [flags = 0, , decorations = 0] = event.motif;
      this.mapped.set(event.id, {
        id: event.id, width: event.width, height: event.height, depth: event.depth,
        decorated: !((flags & 2) && decorations === 0), pid: event.pid,
      });
    } else if (event.event === 'unmap' && this.mapped.has(event.id)) {
      this.mapped.delete(event.id);
    } else return;
    const wins = [...this.mapped.values()];
    this.states.push({ at: event.at, key: wins.map((w) => w.id).sort().join(','), wins });
  }
  find(what, check, timeoutMs) {
    return waitFor(what, () => this.states.find((s) => check(s.wins)), { timeoutMs });
  }
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const ended = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.stdin.end();
    await ended;
  }
}

function pngSize(buffer) {
  assert.equal(buffer.subarray(1, 4).toString(), 'PNG');
  return { width: buffer.readUInt32BE(16), height: buffer.readUInt32BE(20) };
}

const route = (driver) => driver.execute("const m = document.querySelector('main[data-route]'); return m ? {...m.dataset} : null;");

async function waitRoute(driver, name) {
  return waitFor(`route ${name}`, async () => {
    const r = await route(driver);
    return r && r.route === name ? r : null;
  });
}

const driver = new Driver(await freePort(), env);
const watch = new WindowWatch();
await watch.ready;
let appPid;
let family = [];
try {
  await driver.ready();
  const launched = Date.now();
  await driver.newSession(binary, ['--automation']);
  step('session started');

  // Splash: the first window shown, alone, at the size the 1920 x 1080 screen gives, undecorated
  // and with an alpha channel for its transparent background.
  const first = await watch.find('the splash window', (wins) => wins.length > 0, 30000);
  assert.equal(first.wins.length, 1, first.key);
  const splash = first.wins[0];
  assert.deepEqual(look(splash), { width: 1104, height: 736, depth: 32, decorated: false });
  appPid = splash.pid;
  // The shell writes the version into the splash page once that page has loaded. The splash
  // makes way for the main window 4.2 s after it was made whether or not its page has loaded, so
  // on a loaded machine the page may never finish: then there is no version to look for.
  const versionWritten = () => driver.output.includes('version written into the splash page version="0.5.16"');
  const splashGone = () => watch.states.some((st) => st.wins.length > 0 && !st.wins.some((w) => w.id === splash.id));
  await waitFor('the version written into the splash page, or the splash gone',
    () => versionWritten() || splashGone(), { timeoutMs: 60000 });
  step(versionWritten() ? 'splash shown with its version' : 'the splash went before its version was written');

  // The reveal: 4.2 s after the splash was made (so no sooner after the launch) the splash is
  // gone and the main window shows, undecorated and opaque at 1200 x 800, and takes the focus;
  // the two are never shown together.
  const revealed = await watch.find('the main window', (wins) => wins.some((w) => w.id !== splash.id), 30000);
  assert.equal(revealed.wins.length, 1, revealed.key);
  const main = revealed.wins[0];
  // What the window shows as soon as it is mapped, before the driver is asked anything: a
  // corner of the page's canvas, which is to be in the page's theme from the first frame.
  const firstCorner = await pixel(main.id, 1190, 790);
  assert.deepEqual(look(main), { width: 1200, height: 800, depth: 24, decorated: false });
  assert.equal(main.pid, appPid);
  assert.ok(revealed.at - launched >= 4200, `main shown ${revealed.at - launched} ms after the launch`);
  await waitFor('the splash window destroyed', () => xa('xwininfo', '-id', splash.id).then(() => false, () => true));
  await waitFor('the main window focused', async () => (await xa('xdotool', 'getwindowfocus')) === main.id);
  await watch.stop();
  const shown = watch.states.filter((st) => st.wins.length > 0).map((st) => st.key);
  assert.deepEqual(shown, [splash.id, main.id]);
  step('main window shown in place of the splash');
  family = descendants(appPid);

  // The index from the embedded assets.
  assert.equal(await driver.url(), 'tavrin://localhost/');
  await waitRoute(driver, 'pipelines');
  const canvas = await driver.execute("return getComputedStyle(document.querySelector('[data-frame]')).backgroundColor");
  assert.equal(firstCorner, canvas, 'the main window was shown before its page drew itself in its theme');
  step(`main window shown in its theme's canvas colour (${canvas})`);
  const shot = Buffer.from(await driver.screenshot(), 'base64');
  writeFileSync(join(artifacts, 'main.png'), shot);
  assert.deepEqual(pngSize(shot), { width: 1200, height: 800 });
  assert.equal(await driver.execute('return document.title'), 'Tavrin');
  assert.equal(await driver.execute("return document.getElementById('overlays') !== null"), true);
  const fetched = await driver.executeAsync(`const done = arguments[0];
    Promise.all([fetch('/index.html'), fetch('/_app/version.json', { headers: { pragma: 'no-cache', 'cache-control': 'no-cache' } })])
      .then(async ([index, version]) => done({ index: await index.text(), version: await version.json(),
        type: index.headers.get('content-type'), csp: index.headers.get('content-security-policy') }))
      .catch((e) => done({ error: String(e) }));`);
  assert.equal(fetched.index, readFileSync(join(sourceDir, 'ui', 'build', 'index.html'), 'utf8'));
  assert.deepEqual(fetched.version, { version: '1787244407927' });
  assert.equal(fetched.type, 'text/html');
  assert.equal(fetched.csp, null);
  step('index served from the embedded assets');

  // The bridge: a name the command table does not know is answered "not found"; a call without
  // the run's key is refused.
  const calls = await driver.executeAsync(`const done = arguments[0];
    const plain = (p) => p.then((v) => ({ value: v }), (e) => ({ error: e }));
    Promise.all([
      plain(window.__TAVRIN__.invoke('nope', {})),
      plain(window.webkit.messageHandlers.tavrin.postMessage(JSON.stringify({ key: 'guess', cmd: 'nope' }))),
    ]).then(done);`);
  assert.deepEqual(calls[0], { error: 'Command nope not found' });
  assert.match(JSON.parse(calls[1].value).error, /^invocation refused/);
  step('bridge answers');

  // Routes: navigating and reloading serve the entry page, and the router opens the route.
  await driver.navigate('tavrin://localhost/settings');
  await waitRoute(driver, 'settings');
  await driver.refresh();
  await waitRoute(driver, 'settings');
  assert.equal(await driver.url(), 'tavrin://localhost/settings');
  await driver.navigate('tavrin://localhost/pipelines/ckx1q2w3e4r5t6y7u8i9o0p');
  const editor = await waitRoute(driver, 'editor');
  assert.equal(editor.pipelineId, 'ckx1q2w3e4r5t6y7u8i9o0p');
  await driver.refresh();
  assert.equal((await waitRoute(driver, 'editor')).pipelineId, 'ckx1q2w3e4r5t6y7u8i9o0p');

  // A missing path gets the entry page, whose router shows its error page.
  await driver.navigate('tavrin://localhost/no/such/file.js');
  const missing = await waitRoute(driver, 'error');
  assert.equal(missing.status, '404');
  step('routes and fallback');

  // The splash page itself, from the asset table: the placeholder where no version was written,
  // its caption's label and the artwork at its own size.
  await driver.navigate('tavrin://localhost/splash.html');
  await waitFor('the splash page loaded', () =>
    driver.execute("const i = document.querySelector('img.splash-bg'); return document.readyState === 'complete' && i && i.complete;"));
  assert.equal(await driver.execute("return document.getElementById('version').textContent"), '\u2014');
  assert.equal(await driver.execute("return document.querySelector('section.splash-meta').getAttribute('aria-label')"),
    'Tavrin desktop app');
  assert.equal(await driver.execute("return document.querySelector('img.splash-bg').naturalWidth"), 1536);
  await driver.executeAsync("const done = arguments[0]; document.querySelector('img.splash-bg').decode().then(() => done(true), () => done(false));");
  writeFileSync(join(artifacts, 'splash.png'), Buffer.from(await driver.screenshot(), 'base64'));
  step('splash page');

  // The window stays on the application's origin.
  await driver.navigate('tavrin://localhost/logs');
  await waitRoute(driver, 'logs');
  await driver.execute("location.href = 'https://127.0.0.1:47811/'; return null;");
  await waitFor('the refused navigation', () => driver.output.includes('navigation refused uri="https://127.0.0.1:47811/"'));
  assert.equal(await driver.url(), 'tavrin://localhost/logs');
  assert.equal(await driver.execute("return window.open('https://127.0.0.1:47811/') === null"), true);

  // Closing the session closes the window, and with the last window the process ends.
  await driver.deleteSession();
  await waitFor('the application to exit', () => {
    if (!existsSync(`/proc/${appPid}`)) return true;
    return readFileSync(`/proc/${appPid}/stat`, 'utf8').split(' ')[2] === 'Z';
  });
  await waitForOutput(() => driver.output, /stopping pipeline before exit/);
  step('application ended');
} catch (e) {
  console.error(driver.output);
  throw e;
} finally {
  await driver.deleteSession().catch(() => {});
  await watch.stop();
  // The web processes outlive the application for a moment and write into its home.
  if (appPid) await endProcesses([appPid, ...family, ...descendants(appPid)], { timeoutMs: 10000 });
  driver.stop();
  rmSync(home, { recursive: true, force: true });
}
step(`processes of the run ended: ${family.length + 1}`);
console.log('shell e2e: passed');
