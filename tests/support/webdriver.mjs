// A small W3C WebDriver client over fetch, with a time limit on every request, and helpers
// to start WebKitWebDriver and to wait on conditions. Elements are the protocol's references
// ({[ELEMENT]: id}), as scripts also return them.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

export const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, check, { timeoutMs = 15000, intervalMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

// Waits until a process's output, as `text()` reads it from a pipe, matches `pattern`: what the
// process wrote just before it ended may still be in the pipe once the process is gone.
export async function waitForOutput(text, pattern, { timeoutMs = 10000 } = {}) {
  try {
    await waitFor(`${pattern} in the output`, () => pattern.test(text()), { timeoutMs });
  } catch {
    throw new Error(`no ${pattern} in the output:\n${text()}`);
  }
}

// Running, not ended and not a zombie.
export const alive = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] !== 'Z';
  } catch {
    return false;
  }
};

// The pids of a process's descendants, read while they live.
export function descendants(pid) {
  const out = [];
  const visit = (p) => {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${p}/task`);
    } catch {
      return;
    }
    for (const t of tasks) {
      let children = '';
      try {
        children = readFileSync(`/proc/${p}/task/${t}/children`, 'utf8');
      } catch {}
      for (const c of children.split(' ').filter(Boolean).map(Number)) {
        out.push(c);
        visit(c);
      }
    }
  };
  visit(pid);
  return out;
}

// Waits until the given processes have ended; those still running after the deadline get SIGKILL.
export async function endProcesses(pids, { timeoutMs = 20000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  while (pids.some(alive) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  for (const pid of pids.filter(alive)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  while (pids.some(alive) && Date.now() < deadline + 5000) await new Promise((r) => setTimeout(r, 50));
}

// The interface checks for updates at start; in a test nothing may ask the real update host, so
// the check at start is switched off in the test's own data folder.
function withoutUpdateCheckAtStart(env) {
  if (!env.XDG_DATA_HOME) throw new Error('the application under test needs a data folder of its own');
  const dir = join(env.XDG_DATA_HOME, 'app.tavrin.desktop');
  const prefs = join(dir, 'updater_prefs.json');
  if (existsSync(prefs)) return;
  mkdirSync(dir, { recursive: true });
  writeFileSync(prefs, JSON.stringify({ autoCheck: false }));
}

export class Driver {
  constructor(port, env) {
    withoutUpdateCheckAtStart(env);
    this.base = `http://127.0.0.1:${port}`;
    this.output = '';
    this.process = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const keep = (chunk) => {
      this.output += chunk.toString();
    };
    this.process.stdout.on('data', keep);
    this.process.stderr.on('data', keep);
  }

  // Deadlines, not pauses: generous, since the program starts slowly on a loaded two-core machine.
  async request(method, path, body, timeoutMs = 60000) {
    const response = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${JSON.stringify(json.value)}`);
    return json.value;
  }

  async ready() {
    await waitFor('the driver to listen', async () => {
      if (this.process.exitCode !== null) throw new Error(`driver exited: ${this.output}`);
      return (await this.request('GET', '/status', undefined, 1000)).ready;
    });
  }

  async newSession(binary, args) {
    const value = await this.request(
      'POST',
      '/session',
      { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } } },
      120000,
    );
    this.session = value.sessionId;
    return value;
  }

  s(path) {
    return `/session/${this.session}${path}`;
  }
  url() {
    return this.request('GET', this.s('/url'));
  }
  navigate(url) {
    return this.request('POST', this.s('/url'), { url });
  }
  refresh() {
    return this.request('POST', this.s('/refresh'), {});
  }
  execute(script, args = []) {
    return this.request('POST', this.s('/execute/sync'), { script, args });
  }
  executeAsync(script, args = []) {
    return this.request('POST', this.s('/execute/async'), { script, args });
  }
  screenshot() {
    return this.request('GET', this.s('/screenshot'));
  }

  // Elements: none (find) or [] (findAll) when nothing matches, rather than an error.
  async find(css) {
    const found = await this.findAll(css);
    return found[0] ?? null;
  }
  findAll(css) {
    return this.request('POST', this.s('/elements'), { using: 'css selector', value: css });
  }
  e(element, path) {
    return this.s(`/element/${element[ELEMENT]}${path}`);
  }
  click(element) {
    return this.request('POST', this.e(element, '/click'), {});
  }
  text(element) {
    return this.request('GET', this.e(element, '/text'));
  }
  sendKeys(element, text) {
    return this.request('POST', this.e(element, '/value'), { text });
  }
  clear(element) {
    return this.request('POST', this.e(element, '/clear'), {});
  }
  property(element, name) {
    return this.request('GET', this.e(element, `/property/${name}`));
  }
  enabled(element) {
    return this.request('GET', this.e(element, '/enabled'));
  }

  // W3C input actions (pointer drags, key chords), then their release.
  performActions(actions) {
    return this.request('POST', this.s('/actions'), { actions });
  }
  releaseActions() {
    return this.request('DELETE', this.s('/actions'));
  }

  windowRect() {
    return this.request('GET', this.s('/window/rect'));
  }
  setWindowRect(rect) {
    return this.request('POST', this.s('/window/rect'), rect);
  }
  windowHandles() {
    return this.request('GET', this.s('/window/handles'));
  }
  async deleteSession() {
    if (!this.session) return;
    const id = this.session;
    this.session = undefined;
    await this.request('DELETE', `/session/${id}`);
  }
  stop() {
    if (this.process.exitCode === null) this.process.kill('SIGTERM');
  }
}
