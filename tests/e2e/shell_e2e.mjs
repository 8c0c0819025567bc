// The real application driven by WebKitWebDriver under Xvfb: the splash is mapped at its size,
// then the main window shows the interface's index from the embedded assets; routes reload to
// the right page, a missing path falls back to the entry page, calls without the run's key and
// navigation off the application's origin are refused, and closing the session ends the process.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Driver, freePort, waitFor } from './webdriver.mjs';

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

function x(cmd, ...args) {
  return execFileSync(cmd, args, { env, encoding: 'utf8', timeout: 10000, stdio: ['ignore', 'pipe', 'pipe'] }).trim();
}

const step = (text) => console.error(`shell e2e: ${text}`);

// Visible top-level windows titled "Tavrin", with their sizes.
function visibleWindows() {
  let ids = [];
  try {
    ids = x('xdotool', 'search', '--onlyvisible', '--name', '^Tavrin$').split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
  return ids.map((id) => {
    const info = x('xwininfo', '-id', id);
    const width = Number(/Width: (\d+)/.exec(info)[1]);
    const height = Number(/Height: (\d+)/.exec(info)[1]);
    return { id, width, height };
  });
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
let appPid;
try {
  await driver.ready();
  await driver.newSession(binary, ['--automation']);
  step('session started');

  // Splash: the only visible window, at the size the 1920 x 1080 screen gives, with its page drawn.
  const splash = await waitFor('the splash window', () => {
    const wins = visibleWindows();
    return wins.length === 1 && wins[0].width === 1104 && wins[0].height === 736 ? wins[0] : null;
  });
  appPid = Number(x('xdotool', 'getwindowpid', splash.id));
  // Its page, through its own browsing context: the version written in, then a screenshot.
  const mainHandle = await driver.request('GET', driver.s('/window'));
  const splashHandle = await waitFor('the splash page handle', async () =>
    (await driver.request('GET', driver.s('/window/handles'))).find((h) => h !== mainHandle));
  await driver.request('POST', driver.s('/window'), { handle: splashHandle });
  await waitFor('the version in the splash page', async () =>
    (await driver.execute("return document.getElementById('version').textContent")) === '0.5.16');
  assert.equal(await driver.execute("return document.querySelector('section.splash-meta').getAttribute('aria-label')"),
    'Tavrin desktop app');
  await waitFor('the splash artwork loaded', () =>
    driver.execute("const i = document.querySelector('img.splash-bg'); return document.readyState === 'complete' && i.complete && i.naturalWidth === 1536;"));
  await driver.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));');
  const splashShot = Buffer.from(await driver.screenshot(), 'base64');
  writeFileSync(join(artifacts, 'splash.png'), splashShot);
  assert.deepEqual(pngSize(splashShot), { width: 1104, height: 736 });
  await driver.request('POST', driver.s('/window'), { handle: mainHandle });
  step('splash shown and captured');

  // The reveal: the splash goes, the main window shows at 1200 x 800.
  await waitFor('the main window', () => {
    const wins = visibleWindows();
    return wins.length === 1 && wins[0].width === 1200 && wins[0].height === 800;
  }, { timeoutMs: 20000 });
  const shot = Buffer.from(await driver.screenshot(), 'base64');
  writeFileSync(join(artifacts, 'main.png'), shot);
  assert.deepEqual(pngSize(shot), { width: 1200, height: 800 });
  step('main window shown and captured');

  // The index from the embedded assets.
  assert.equal(await driver.url(), 'tavrin://localhost/');
  await waitRoute(driver, 'pipelines');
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
  assert.match(driver.output, /stopping pipeline before exit/);
  console.log('shell e2e: passed');
} catch (e) {
  console.error(driver.output);
  throw e;
} finally {
  await driver.deleteSession().catch(() => {});
  if (appPid && existsSync(`/proc/${appPid}`)) {
    try {
      process.kill(appPid, 'SIGKILL');
    } catch {}
  }
  driver.stop();
  rmSync(home, { recursive: true, force: true });
}
