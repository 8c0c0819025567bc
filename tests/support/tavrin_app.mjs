// The built application under test, driven through WebKitWebDriver: a throw-away home for its
// files, launching with automation allowed, the page's routes, elements found by their text, the
// page's command bridge, and quitting (the window closed, the process and its web processes
// gone). Tests run it under their own Xvfb (tests/e2e/with-xvfb.sh) and, for audio, inside their
// own PipeWire session (tests/support/pipewire-session with -- …); both reach it through the
// environment.
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readlinkSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { Driver, alive, descendants, endProcesses, freePort, waitFor } from './webdriver.mjs';

export { waitFor } from './webdriver.mjs';

const run = promisify(execFile);

export function binaryPath() {
  const dir = process.env.TAVRIN_BINARY_DIR;
  if (!dir) throw new Error('TAVRIN_BINARY_DIR is not set');
  return join(dir, 'tavrin');
}

// A fresh home and the environment the application runs with: the caller's (display, PipeWire
// session, session bus) with home, data, configuration and cache folders of its own. Web links
// the application hands to the system's browser are written to `opened` instead.
export function makeHome(tag) {
  const home = mkdtempSync(join(tmpdir(), `tavrin-${tag}-`));
  const opened = join(home, 'opened.txt');
  mkdirSync(join(home, 'data', 'applications'), { recursive: true });
  mkdirSync(join(home, 'config'), { recursive: true });
  writeFileSync(join(home, 'data', 'applications', 'tavrin-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Stub\nExec=/bin/sh -c 'echo "$1" >> ${opened}' sh %u\n` +
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n');
  writeFileSync(join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=tavrin-test-browser.desktop\nx-scheme-handler/https=tavrin-test-browser.desktop\n');
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    NO_COLOR: '1',
    MESA_SHADER_CACHE_DISABLE: 'true',
  };
  return {
    home, env, opened,
    openedLinks() {
      try {
        return readFileSync(opened, 'utf8').split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
    remove() {
      try {
        rmSync(home, { recursive: true, force: true, maxRetries: 5 });
      } catch (e) {
        console.error(`could not remove ${home}: ${e.message}`);
      }
    },
  };
}

// The program a process runs; empty once it has ended.
function executable(pid) {
  try {
    return readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return '';
  }
}

// Every thread's stack of a running process, as gdb prints them.
async function stacks(pid) {
  const { stdout } = await run('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt'], {
    timeout: 60000, maxBuffer: 16 * 1024 * 1024,
  }).catch((failed) => ({ stdout: `gdb: ${failed.message}` }));
  return stdout;
}

// The processes connected to an X server, from the peers of its Unix sockets (`ss`), each with its
// state and command line: which clients a launch that never got the server's greeting shared it with.
async function xClients(serverPid) {
  const { stdout } = await run('ss', ['-xpn'], { timeout: 15000, maxBuffer: 1 << 24 })
    .catch((failed) => ({ stdout: `ss: ${failed.message}` }));
  const rows = stdout.split('\n').map((line) => line.trim().split(/\s+/));
  // Netid State Recv-Q Send-Q Local Port Peer Port Process
  const served = new Set(rows.filter((r) => r.join(' ').includes(`pid=${serverPid},`)).map((r) => r[7]));
  const clients = new Set();
  for (const r of rows) {
    if (!served.has(r[5])) continue;
    for (const m of r.join(' ').matchAll(/pid=(\d+),/g)) clients.add(Number(m[1]));
  }
  clients.delete(serverPid);
  return [...clients].map((pid) => {
    let state = '?';
    let command = '';
    try {
      state = readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ')[0];
      command = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ').trim();
    } catch {
      command = '(ended)';
    }
    return `  ${pid} ${state} ${command}`;
  }).join('\n') || '  none';
}

// A command's standard output, run in `env`.
export async function output(env, cmd, ...args) {
  return (await run(cmd, args, { env, timeout: 15000, maxBuffer: 1 << 24 })).stdout;
}

// A window manager on the test's display, so that requests only a manager answers (minimising)
// take effect; started here, ready once it has claimed the screen, stopped by its pid. On a loaded
// machine openbox has been seen to end before claiming the screen, with nothing on its error
// output: it is started again (up to three times) and each end is reported with its status.
export async function startWindowManager(env) {
  let wm;
  const ends = [];
  const start = () => {
    wm = spawn('openbox', ['--sm-disable'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    const child = wm;
    let text = '';
    child.stderr.on('data', (c) => (text += c));
    child.on('close', (code, signal) => ends.push(`openbox ended (${code ?? signal}): ${text.trim()}`));
  };
  start();
  let starts = 1;
  await waitFor('the window manager', async () => {
    if (wm.exitCode !== null || wm.signalCode !== null) {
      if (starts === 3) throw new Error(ends.join('; ') || 'openbox ended');
      starts += 1;
      start();
      return false;
    }
    return /window id # 0x/.test(await output(env, 'xprop', '-root', '_NET_SUPPORTING_WM_CHECK'));
  }, { timeoutMs: 30000 });
  if (ends.length) console.error(`window manager: started ${starts} times; ${ends.join('; ')}`);
  return {
    async stop() {
      if (wm.exitCode === null) wm.kill('SIGTERM');
      await endProcesses([wm.pid], { timeoutMs: 5000 });
    },
  };
}

// The process of the built program that `driver` launched, once there is one.
export function launchedProgram(driver) {
  const binary = realpathSync(binaryPath());
  return descendants(driver.process.pid).find((pid) => executable(pid) === binary);
}

// Where a launch that never came up stands, on the error output: the driver's output, every
// thread's stack of the program if it runs, and of the display's server (started beside the test
// by tests/e2e/with-xvfb.sh) with its clients and the end of its log.
export async function reportFailedLaunch(driver, pid = launchedProgram(driver)) {
  console.error(driver.output);
  if (pid) console.error(`application ${pid} at the failed launch:\n${await stacks(pid)}`);
  const server = descendants(process.ppid).find((p) => executable(p).endsWith('/Xvfb'));
  if (server) {
    console.error(`X server ${server} at the failed launch:\n${await stacks(server)}`);
    console.error(`its clients:\n${await xClients(server)}`);
  }
  if (process.env.TAVRIN_XVFB_LOG) {
    const log = readFileSync(process.env.TAVRIN_XVFB_LOG, 'utf8').trim().split('\n').slice(-20).join('\n');
    console.error(`the X server's log, last lines:\n${log}`);
  }
}

export class TavrinApp {
  constructor(driver, env) {
    this.driver = driver;
    this.env = env;
    this.pid = null;
    this.family = [];
  }

  // Starts the application with automation allowed and waits for its interface.
  static async launch(env, { timeoutMs = 60000 } = {}) {
    const driver = new Driver(await freePort(), env);
    const app = new TavrinApp(driver, env);
    const started = () => launchedProgram(driver);
    try {
      await driver.ready();
      await driver.newSession(binaryPath(), ['--automation']);
      app.pid = await waitFor('the application process', started, { timeoutMs });
      await waitFor('the interface', () =>
        driver.execute("return document.querySelector('main[data-route]') !== null && !!window.__TAVRIN__"), { timeoutMs });
    } catch (e) {
      await reportFailedLaunch(driver, app.pid ?? started());
      await app.quit().catch(() => {});
      throw e;
    }
    return app;
  }

  get output() {
    return this.driver.output;
  }

  execute(script, args) {
    return this.driver.execute(script, args);
  }

  async route() {
    return this.driver.execute("const m = document.querySelector('main[data-route]'); return m ? {...m.dataset} : null;");
  }

  waitRoute(name, timeoutMs = 20000) {
    return waitFor(`route ${name}`, async () => {
      const r = await this.route();
      return r && r.route === name ? r : null;
    }, { timeoutMs });
  }

  // Goes to a path of the interface through its router, as a link would.
  async go(path, routeName) {
    await this.driver.execute(`const a = document.createElement('a'); a.href = arguments[0];
      document.body.appendChild(a); a.click(); a.remove(); return null;`, [path]);
    if (routeName) await this.waitRoute(routeName);
  }

  // A new pipeline from `template` whose stored document `edit` has changed (a test writes its
  // devices and nodes as the pickers would), the page reloaded so that it reads the document
  // again; returns the pipeline's id, on the pipelines page. The document is written while the
  // new pipeline's editor is fresh: leaving an editor saves what it shows only when an edit of
  // its own is still pending, and that save could land after this one.
  async newPipeline(template, edit) {
    const at = await this.route();
    if (at?.route !== 'pipelines') await this.go('/', 'pipelines');
    await this.click('button', 'New pipeline');
    await this.click(`[data-template="${template}"]`);
    const { pipelineId } = await this.waitRoute('editor');
    const rid = (await this.invoke('plugin:store|load', { path: 'pipelines.json' })).value;
    const key = `pipeline:${pipelineId}`;
    const [document] = (await this.invoke('plugin:store|get', { rid, key })).value;
    edit(document);
    const answers = [await this.invoke('plugin:store|set', { rid, key, value: document }),
      await this.invoke('plugin:store|save', { rid })];
    for (const answer of answers) {
      if (answer?.value !== null) throw new Error(`the pipeline store answered ${JSON.stringify(answer)}`);
    }
    await this.go('/', 'pipelines');
    await this.driver.refresh();
    await this.waitRoute('pipelines');
    return pipelineId;
  }

  // The first element matching `css` whose text contains `text` (a string; any text when it is
  // empty) or matches it (a RegExp), once there is one.
  element(css, text = '', timeoutMs = 15000) {
    const pattern = text instanceof RegExp ? [text.source, text.flags] : null;
    return waitFor(`${css} "${text}"`, () => this.driver.execute(
      `const [css, text, pattern] = arguments;
       const fits = pattern ? ((t) => new RegExp(...pattern).test(t)) : ((t) => t.includes(text));
       return [...document.querySelectorAll(css)].find((e) => fits(e.innerText ?? e.textContent)) ?? null;`,
      [css, pattern ? '' : text, pattern]), { timeoutMs });
  }

  // Presses it as the user would, once it is there and enabled. A press that closes the window
  // may be answered with an error (the window went while the driver reported); the caller then
  // checks that the process ended.
  async click(css, text = '', { closesWindow = false } = {}) {
    const element = await this.element(css, text);
    await waitFor(`${css} "${text}" enabled`, () => this.driver.enabled(element));
    try {
      await this.driver.click(element);
    } catch (e) {
      if (!closesWindow) throw e;
    }
    return element;
  }

  // Waits until the page's text (of `css`) contains `text`.
  waitText(text, css = 'body', timeoutMs = 15000) {
    return waitFor(`"${text}" in ${css}`, () =>
      this.driver.execute('const e = document.querySelector(arguments[0]); return !!e && e.innerText.includes(arguments[1]);',
        [css, text]), { timeoutMs });
  }

  // A command through the page's bridge: {value} or {error}.
  invoke(cmd, args = {}) {
    return this.driver.executeAsync(
      `const [cmd, args, done] = arguments;
       window.__TAVRIN__.invoke(cmd, args).then((value) => done({ value }), (error) => done({ error }));`,
      [cmd, args]);
  }

  // Ends the session, which closes the window; waits for the process and its web processes to
  // end (what is left after the deadline is killed by pid), then stops the driver.
  async quit({ timeoutMs = 30000 } = {}) {
    if (this.pid) this.family = [...new Set([...this.family, ...descendants(this.pid)])];
    // A window closed from the page leaves no session to end.
    if (!this.pid || alive(this.pid)) await this.driver.deleteSession().catch(() => {});
    if (this.pid) {
      await waitFor('the application to exit', () => !alive(this.pid), { timeoutMs }).catch(() => {});
      await endProcesses([this.pid, ...this.family], { timeoutMs: 5000 });
    }
    this.driver.stop();
    await endProcesses([this.driver.process.pid], { timeoutMs: 5000 });
  }

  // Waits until the process has ended on its own (a window closed from the page).
  exited(timeoutMs = 30000) {
    if (this.pid) this.family = [...new Set([...this.family, ...descendants(this.pid)])];
    return waitFor('the application to exit', () => !alive(this.pid), { timeoutMs });
  }
}
