// The browser tests' harness: the interface served by the C++ test server (the program's asset
// lookup), headless Debian chromium through playwright-core, and the fake core in every page.
// Every process it starts is stopped by its pid.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';

export const uiDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

/** The fake core as one classic script, for page.addInitScript. */
export async function fakeCoreScript() {
  const result = await build({
    entryPoints: [join(uiDir, 'tests/kit/browser.ts')],
    bundle: true,
    format: 'iife',
    write: false,
    logLevel: 'silent',
  });
  return result.outputFiles[0].text;
}

/** Starts the test server (the embedded table, or a folder packed at start-up); resolves to its base URL. */
export function startServer(packDir) {
  const binary = process.env.TAVRIN_UI_SERVER;
  if (!binary) throw new Error('TAVRIN_UI_SERVER names the test server binary');
  const child = spawn(binary, packDir ? ['--pack', packDir] : [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`test server exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', (port) => resolve(`http://127.0.0.1:${port.trim()}`));
  });
  return { child, url, stop: () => stopChild(child) };
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    process.kill(child.pid, 'SIGTERM');
  });
}

/** Headless chromium with a fresh profile; `close` also removes the profile. `options` adds to the context's. */
export async function launchBrowser(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'tavrin-ui-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.TAVRIN_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1100, height: 760 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
    ...options,
  });
  // The pages reach the test server only: the build's real addresses (feed, release notes) are
  // refused before anything leaves the machine.
  await context.route((url) => !['127.0.0.1', 'localhost'].includes(url.hostname), (route) => route.abort());
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** A new page with the fake core installed, answering as `options` says. */
export async function openPage(context, script, options = {}) {
  const page = await context.newPage();
  await page.addInitScript(`window.__FAKE_CORE_OPTIONS__ = ${JSON.stringify(options)};\n${script}`);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  return { page, errors };
}
