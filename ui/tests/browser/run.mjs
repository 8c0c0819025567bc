// The interface in headless chromium: the entry page and its routes from the program's own asset
// table, and the shared widgets in light and dark (screenshots under
// $TAVRIN_BINARY_DIR/ui-screenshots for a look), with the fake core answering.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { build as viteBuild } from 'vite';
import { fakeCoreScript, launchBrowser, openPage, startServer, uiDir } from '../kit/browser-kit.mjs';

const shots = join(process.env.TAVRIN_BINARY_DIR ?? join(uiDir, 'build-gallery'), 'ui-screenshots');
mkdirSync(shots, { recursive: true });

let script;
let browser;
before(async () => {
  script = await fakeCoreScript();
  browser = await launchBrowser();
});
after(async () => browser?.close());

/** A test server for the enclosing suite, serving the program's embedded table. */
function serving() {
  const server = {};
  before(() => Object.assign(server, startServer()));
  after(() => server.stop());
  return server;
}

describe('the entry page from the asset table', () => {
  const server = serving();

  it('every route and an unknown path get the entry page, which mounts its route', async () => {
    const base = await server.url;
    const { page, errors } = await openPage(browser.context, script);
    for (const [path, route] of [
      ['/', 'pipelines'],
      ['/settings', 'settings'],
      ['/logs/', 'logs'],
      ['/pipelines/abc?x=1', null],
      ['/no/such/page', 'error'],
    ]) {
      const response = await page.goto(base + path);
      assert.equal(response.status(), 200, path);
      await page.locator('[data-frame]').waitFor();
      if (route) await page.locator(`[data-route="${route}"]`).waitFor({ state: 'attached' });
    }
    assert.equal(await page.locator('#overlays').count(), 1);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'dark');
    const version = await page.evaluate(() => fetch('/_app/version.json').then((r) => r.json()));
    assert.equal(typeof version.version, 'string');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('the pipelines page', () => {
  const server = serving();

  const ENGINE = {
    active_pipeline_id: { value: null },
    list_input_devices: { value: [] },
    list_output_devices: { value: [] },
    list_audio_applications: { value: [] },
    stop_pipeline: { value: null },
    start_pipeline: { value: null },
  };
  const TEAMS = {
    phase: 'signed_in',
    user: { id: 'u', name: 'Ann', email: 'ann@example.org' },
    organization: { id: 'org', name: 'Org', slug: 'org' },
    teams: [{ id: 'a', name: 'A', role: 'member' }, { id: 'b', name: 'B', role: 'member' }],
    selectedTeamId: 'a',
  };
  const calls = (page) => page.evaluate(() => window.__fakeCore.calls.map((c) => c.cmd));
  const file = (page) => page.evaluate(() => window.__fakeCore.savedFile('pipelines.json'));

  it('starts empty, creates a pipeline from a template, lists it and deletes it', async () => {
    const { page, errors } = await openPage(browser.context, script, { answers: ENGINE });
    await page.goto(await server.url);
    await page.getByText('No pipelines yet').waitFor();
    const order = await calls(page);
    assert.ok(order.indexOf('auth_status') < order.indexOf('plugin:store|load'), order.join(' '));

    await page.getByRole('button', { name: 'New pipeline' }).first().click();
    await page.getByRole('dialog', { name: 'New pipeline' }).waitFor();
    await page.getByText('Start from a wired layout, or an empty canvas.').waitFor();
    await page.locator('[data-template="voice-ducking"]').click();
    await page.waitForURL(/\/pipelines\/[a-z0-9]{24}$/);
    await page.getByRole('dialog', { name: 'New pipeline' }).waitFor({ state: 'detached' });
    const id = page.url().split('/').pop();
    const stored = (await file(page))[`pipeline:${id}`];
    assert.equal(stored.name, 'Pipeline 1');
    assert.equal(stored.nodes.length, 5);
    assert.equal(stored.edges.length, 8);

    // Back within the page: a reload would start a fresh fake core.
    await page.goBack();
    await page.waitForURL((url) => url.pathname === '/');
    const item = page.locator(`[data-pipeline="${id}"]`);
    await item.getByText('5 nodes · updated').waitFor();
    await page.screenshot({ path: join(shots, 'pipelines-dark.png') });
    await item.getByRole('button', { name: 'Delete pipeline' }).click();
    await page.getByRole('dialog', { name: 'Delete "Pipeline 1"?' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Delete "Pipeline 1"?' }).waitFor({ state: 'detached' });
    assert.ok((await file(page))[`pipeline:${id}`], 'kept after a cancelled delete');
    await item.getByRole('button', { name: 'Delete pipeline' }).click();
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.getByText('No pipelines yet').waitFor();
    assert.equal((await file(page))[`pipeline:${id}`], undefined);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a team switch stops the running pipeline, leaves the editor for "/" and loads the new team', async () => {
    const { page, errors } = await openPage(browser.context, script, {
      answers: { ...ENGINE, auth_status: { value: TEAMS }, active_pipeline_id: { value: 'p' } },
    });
    await page.goto((await server.url) + '/pipelines/p');
    await page.locator('[data-route="editor"], [data-route]').first().waitFor({ state: 'attached' });
    await page.waitForFunction(() => window.__fakeCore.savedFile('pipelines.json').lastPipelineScope?.teamId === 'a');
    await page.evaluate((status) => window.__fakeCore.emit('auth://status_changed', { ...status, selectedTeamId: 'b' }), TEAMS);
    await page.waitForFunction(() => window.__fakeCore.savedFile('pipelines.json').lastPipelineScope?.teamId === 'b');
    await page.waitForURL((url) => url.pathname === '/');
    assert.ok((await calls(page)).includes('stop_pipeline'));
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('the frame', () => {
  const server = serving();

  it('keeps the sidebar state and the theme across a reload', async () => {
    const { page } = await openPage(browser.context, script);
    await page.goto(await server.url);
    await page.locator('[data-sidebar="expanded"]').waitFor();
    await page.getByRole('button', { name: 'Collapse sidebar' }).click();
    await page.locator('[data-sidebar="collapsed"]').waitFor();
    await page.evaluate(() => localStorage.setItem('theme', 'light'));
    await page.reload();
    await page.locator('[data-sidebar="collapsed"]').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
    await page.getByRole('button', { name: 'Expand sidebar' }).click();
    await page.evaluate(() => localStorage.setItem('theme', 'dark'));
    await page.close();
  });

  it('draws its window buttons only on pages without a title bar of their own', async () => {
    const { page } = await openPage(browser.context, script, { os: { platform: 'linux' } });
    await page.goto(await server.url);
    await page.getByRole('button', { name: 'Minimize' }).click();
    await page.waitForFunction(() => window.__fakeCore.calls.some((c) => c.cmd === 'plugin:window|minimize'));
    await page.screenshot({ path: join(shots, 'frame-dark.png') });
    await page.goto((await server.url) + '/pipelines/abc');
    await page.locator('[data-frame]').waitFor();
    // The editor's title bar draws the only set.
    await page.getByText('Pipeline not found.').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Minimize' }).count(), 1);
    await page.close();

    const { page: other } = await openPage(browser.context, script, { os: { platform: 'macos' } });
    await other.goto(await server.url);
    await other.locator('[data-frame]').waitFor();
    assert.equal(await other.getByRole('button', { name: 'Minimize' }).count(), 0);
    await other.close();
  });
});

describe('every page at the window\'s sizes', () => {
  const server = serving();
  const PAGES = [['/', 'pipelines'], ['/virtual-devices', 'virtual-devices'], ['/wiki', 'wiki'], ['/logs', 'logs'],
    ['/settings', 'settings']];
  const SIZES = [['1200x800', { width: 1200, height: 800 }], ['maximized', { width: 1920, height: 1080 }]];

  // Controls of the page that the frame's window buttons cover, by their text or label.
  const covered = (page) => page.evaluate(() => {
    const group = document.querySelector('[aria-label="Minimize"]')?.parentElement;
    if (!group) return [];
    const g = group.getBoundingClientRect();
    return [...document.querySelectorAll('button, a, input, select, [role="switch"]')]
      .filter((el) => !group.contains(el) && el.getClientRects().length > 0)
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return r.left < g.right && r.right > g.left && r.top < g.bottom && r.bottom > g.top;
      })
      .map((el) => el.getAttribute('aria-label') || el.textContent.trim());
  });

  it('on Linux, in both themes, expanded and collapsed, the window buttons cover no control and the sidebar never scrolls sideways', async () => {
    const { page, errors } = await openPage(browser.context, script, {
      os: { platform: 'linux' },
      answers: {
        virtual_driver_status: { value: { installed: true, currentVersion: '1', installedVersion: '1', needsUpdate: false } },
      },
    });
    for (const [size, viewport] of SIZES) {
      await page.setViewportSize(viewport);
      for (const theme of ['dark', 'light']) {
        for (const sidebar of ['expanded', 'collapsed']) {
          await page.goto(await server.url);
          await page.evaluate(([t, c]) => {
            localStorage.setItem('theme', t);
            localStorage.setItem('tavrinSidebarCollapsed', String(c === 'collapsed'));
          }, [theme, sidebar]);
          for (const [path, route] of PAGES) {
            await page.goto((await server.url) + path);
            await page.locator(`[data-route="${route}"]`).waitFor();
            await page.locator(`[data-sidebar="${sidebar}"]`).waitFor();
            const where = `${path} ${size} ${theme} ${sidebar}`;
            assert.deepEqual(await covered(page), [], where);
            const nav = await page.locator('nav[data-sidebar]').evaluate((n) => [n.scrollWidth, n.clientWidth]);
            assert.ok(nav[0] <= nav[1], `${where}: the sidebar is ${nav[0]} px wide inside ${nav[1]} px`);
            if (sidebar === 'expanded' || path === '/') {
              await page.screenshot({ path: join(shots, `page-${route}-${size}-${theme}-${sidebar}.png`) });
            }
          }
        }
      }
    }
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('crash reports and the logs overlay', () => {
  const server = serving();

  it('a crash left by the previous run opens its dialog; its message is shown as text', async () => {
    const message = '<img src=x onerror="window.injected=1"> thread panicked';
    const { page } = await openPage(browser.context, script, {
      answers: { take_crash_reports: { value: [{ message, backtrace: 'frame 0', thread: 'audio', ts: 1 }] } },
    });
    await page.goto(await server.url);
    const dialog = page.getByRole('dialog', { name: 'Tavrin crashed last time' });
    await dialog.waitFor();
    assert.equal(await page.locator('[data-crash-message]').textContent(), message);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    await page.screenshot({ path: join(shots, 'crash-dark.png') });
    await dialog.getByRole('button', { name: 'Dismiss' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  });

  it('Ctrl+Shift+L toggles the overlay with the core lines and the page console', async () => {
    const { page } = await openPage(browser.context, script, {
      answers: { get_logs: { value: [{ at: 1000, level: 'INFO', target: 'audio::engine', message: 'pipeline started id=p1' }] } },
    });
    await page.goto(await server.url);
    await page.locator('[data-frame]').waitFor();
    await page.evaluate(() => console.warn('from the page', { n: 1 }));
    await page.keyboard.press('Control+Shift+L');
    const overlay = page.getByRole('dialog', { name: 'Logs' });
    await overlay.getByText('pipeline started').waitFor();
    await overlay.getByText('from the page {"n":1}').waitFor();
    await page.getByPlaceholder('Filter…').fill('AUDIO::');
    await page.locator('[data-line-count]', { hasText: /^1$/ }).waitFor();
    await page.keyboard.press('Control+Shift+L');
    await overlay.waitFor({ state: 'detached' });
    await page.close();
  });
});

describe('shared widgets', () => {
  let server;
  let page;
  let errors;
  before(async () => {
    await viteBuild({ configFile: join(uiDir, 'tests/kit/gallery/vite.config.ts'), logLevel: 'warn' });
    server = startServer(join(uiDir, 'build-gallery'));
    const driver = { installed: true, currentVersion: '2', installedVersion: '1', needsUpdate: true };
    ({ page, errors } = await openPage(browser.context, script, {
      answers: { virtual_driver_status: { value: driver } },
    }));
    await page.goto(await server.url);
    await page.locator('[data-gallery]').waitFor();
  });
  after(async () => {
    await page?.close();
    await server?.stop();
  });

  const color = (selector, property = 'background-color') =>
    page.locator(selector).first().evaluate((e, p) => getComputedStyle(e).getPropertyValue(p), property);

  for (const theme of ['light', 'dark']) {
    it(`draws in the ${theme} theme`, async () => {
      await page.evaluate((t) => window.gallery.theme(t), theme);
      assert.equal(await page.evaluate(() => document.documentElement.className), theme === 'dark' ? 'dark' : '');
      assert.equal(await color('body'), theme === 'dark' ? 'rgb(26, 26, 26)' : 'rgb(245, 245, 244)');
      assert.equal(await color('.button-main.green'), 'rgb(255, 70, 21)');
      assert.equal(await color('.button-main.green'), await color('.button-main.primary'));

      await page.evaluate(() => window.gallery.toasts());
      await page.evaluate(() => window.gallery.run(3725));
      await page.locator('[role="status"], [role="alert"]').nth(2).waitFor();
      await page.getByText('Driver update required').waitFor();
      await page.locator('[data-anchor="popover"]').click();
      await page.getByRole('menuitem', { name: /Delete/ }).waitFor();
      await page.locator('[data-anchor="tooltip"]').hover();
      await page.getByRole('tooltip').waitFor();
      await page.screenshot({ path: join(shots, `widgets-${theme}.png`) });

      await page.keyboard.press('Escape');
      await page.getByRole('menu').waitFor({ state: 'detached' });
      await page.evaluate(() => void window.gallery.confirm());
      await page.getByRole('dialog').waitFor();
      await page.screenshot({ path: join(shots, `confirm-${theme}.png`) });
      await page.keyboard.press('Escape');
      await page.locator('[data-answer]', { hasText: 'undefined' }).waitFor();
      await page.evaluate(() => window.gallery.clearToasts());
      await page.mouse.move(0, 0);
    });
  }

  it('a tooltip near the bottom edge opens above its anchor', async () => {
    await page.locator('[data-anchor="bottom"]').hover();
    const tip = page.getByRole('tooltip', { name: 'Flipped' });
    await tip.waitFor();
    const [tipBox, anchorBox] = [await tip.boundingBox(), await page.locator('[data-anchor="bottom"]').boundingBox()];
    assert.ok(tipBox.y + tipBox.height <= anchorBox.y, `tooltip at ${tipBox.y}, anchor at ${anchorBox.y}`);
    await page.mouse.move(500, 300);
    await tip.waitFor({ state: 'detached' });
  });

  it('a press inside the popover keeps it open, its trigger and a press elsewhere close it', async () => {
    const trigger = page.locator('[data-anchor="popover"]');
    const menu = page.getByRole('menu');
    await trigger.click();
    await menu.waitFor();
    await page.getByRole('menuitem', { name: /Paste/ }).dispatchEvent('mousedown');
    await page.getByRole('menuitem', { name: /Copy/ }).click();
    assert.equal(await menu.count(), 1);
    await trigger.click();
    await menu.waitFor({ state: 'detached' });
    await trigger.click();
    await menu.waitFor();
    await page.mouse.click(900, 700);
    await menu.waitFor({ state: 'detached' });
  });

  it('live meter rows: one row before any level, then a labelled bar and a handle per channel of its own node', async () => {
    const meters = page.locator('[data-flow="meters"]');
    const rows = (id) => meters.locator(`.svelte-flow__node[data-id="${id}"] [aria-label="Live level"] > [data-channel]`);
    await rows('out').first().waitFor();
    assert.equal(await rows('out').count(), 1);
    assert.deepEqual((await rows('in').allTextContents()).map((t) => t.trim()), ['ch1', 'ch2', 'ch3']);
    assert.equal(await meters.locator('.svelte-flow__node[data-id="in"] .svelte-flow__handle.target').count(), 3);

    await page.evaluate(() => {
      window.__fakeCore.emit('audio://meter', { nodeId: 'elsewhere', peaks: [1, 1, 1], rms: [0, 0, 0] });
      window.__fakeCore.emit('audio://meter', { nodeId: 'out', peaks: [1, 0.1], rms: [0, 0] });
    });
    await page.waitForFunction(() => document.querySelectorAll('[data-id="out"] [aria-label="Live level"] > [data-channel]').length === 2);
    assert.deepEqual((await rows('out').allTextContents()).map((t) => t.trim()), ['L', 'R']);
    const pct = (i) => rows('out').nth(i).locator('[data-pct]').getAttribute('data-pct').then(Number);
    assert.equal(await pct(0), 100);
    assert.ok(Math.abs((await pct(1)) - 200 / 3) < 0.01, `R at ${await pct(1)}`);
    assert.equal(await rows('out').nth(0).locator('.level-hold').count(), 1);
    assert.equal(await rows('in').count(), 3, 'another node keeps its rows');

    // Silence: the bar falls, the hold line stays for a while.
    await page.evaluate(() => window.__fakeCore.emit('audio://meter', { nodeId: 'out', peaks: [0, 0], rms: [0, 0] }));
    await page.waitForFunction(() => Number(document.querySelector('[data-id="out"] [data-channel="1"] [data-pct]').dataset.pct) < 90);
    assert.equal(await rows('out').nth(0).locator('.level-hold').getAttribute('style'), 'left: 100%;');

    const handle = meters.locator('.svelte-flow__node[data-id="out"] .svelte-flow__handle.source[data-handleid="ch2"]');
    await handle.scrollIntoViewIfNeeded();
    const box = await handle.boundingBox();
    await page.keyboard.down('Alt');
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.up('Alt');
    await page.waitForFunction(() => document.querySelector('[data-id="out"] [data-handleid="ch2"]').classList.contains('handle-armed'));

    const bar = page.locator('[data-bar="vertical"] [data-pct]');
    await bar.scrollIntoViewIfNeeded();
    const b = await bar.boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height * 0.75);
    await bar.getByText('25%').waitFor();
    await page.locator('[data-part="node-controls"]').screenshot({ path: join(shots, 'node-controls.png') });
    await page.mouse.move(b.x + b.width + 200, b.y);
    await bar.getByText('25%').waitFor({ state: 'detached' });
  });

  it('a dropdown filters, chooses with the keyboard and closes from its footer once a rescan settles', async () => {
    const part = page.locator('[data-part="node-controls"]');
    const button = part.getByRole('button', { name: /USB Microphone/ });
    await button.click();
    const filter = part.getByPlaceholder('Filter…');
    await page.waitForFunction(() => document.activeElement?.getAttribute('placeholder') === 'Filter…');
    await filter.fill('line');
    await page.keyboard.press('Enter');
    await filter.waitFor({ state: 'detached' });
    await part.getByRole('button', { name: /Line In/ }).click();
    await part.getByRole('button', { name: 'Rescan' }).click();
    await filter.waitFor({ state: 'detached' });
    await part.getByRole('button', { name: /Line In/ }).waitFor();
  });

  it('raised no page error', () => assert.deepEqual(errors, []));
});

describe('the settings, logs and update pages', () => {
  const server = serving();
  const UPDATE = { rid: 3, currentVersion: '0.5.0', version: '0.6.0', date: null, body: '## Fixes\n- **faster** start', rawJson: {} };

  it('settings are stored at once, survive a reload and reset to the workspace defaults', async () => {
    const { page, errors } = await openPage(browser.context, script, {
      answers: { 'plugin:autostart|is_enabled': { value: false }, 'plugin:autostart|disable': { value: null } },
    });
    await page.goto((await server.url) + '/settings');
    await page.getByRole('button', { name: 'Step', exact: true }).click();
    await page.getByRole('switch', { name: /Snap nodes to grid/ }).click();
    await page.getByRole('button', { name: '40' }).click();
    await page.getByRole('button', { name: '100' }).click();
    await page.reload();
    await page.locator('[data-route="settings"]').waitFor();
    await page.getByRole('button', { name: 'Step', exact: true, pressed: true }).waitFor();
    await page.getByRole('button', { name: '40', pressed: true }).waitFor();
    await page.getByRole('button', { name: 'Reset workspace settings' }).click();
    await page.getByRole('button', { name: 'Bezier', pressed: true }).waitFor();
    assert.equal(await page.getByText('Grid size').count(), 0);
    assert.deepEqual(
      await page.evaluate(() => JSON.parse(localStorage.getItem('app:settings'))),
      { checkUpdatesOnLaunch: true, maxSnapshots: 20, snapToGrid: false, gridSize: 20, launchOnStartup: false },
    );
    await page.waitForFunction(() => window.__fakeCore.callsOf('plugin:autostart|disable').length === 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('opened first, the settings page marches its cable shape previews', async () => {
    const { page, errors } = await openPage(browser.context, script, { answers: { 'plugin:autostart|is_enabled': { value: false } } });
    await page.goto((await server.url) + '/settings');
    const preview = page.locator('path.edge-icon-dash').first();
    await preview.waitFor({ state: 'attached' });
    assert.equal(await preview.evaluate((p) => p.getAnimations().map((a) => a.animationName).join()), 'dashdraw');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a saved preset is renamed from the keyboard and deleted after the confirmation', async () => {
    const mine = (id, name, createdAt) => ({ id, kind: 'delay', name, data: { timeMs: 90 }, createdAt, version: 1 });
    const { page, errors } = await openPage(browser.context, script, {
      stores: { 'presets.json': { 'preset:a': mine('a', 'Slap', 1), 'preset:b': mine('b', 'Dub', 2) } },
    });
    await page.goto((await server.url) + '/settings');
    const section = page.getByRole('region', { name: 'Effect presets' });
    await section.getByRole('button', { name: 'Slap' }).click();
    // The field opens with the whole name selected: typing replaces it.
    const field = section.getByRole('textbox', { name: 'Preset name' });
    await page.keyboard.type(' Echo ');
    await field.press('Enter');
    await section.getByRole('button', { name: 'Echo', exact: true }).waitFor();
    assert.equal((await page.evaluate(() => window.__fakeCore.savedFile('presets.json')))['preset:a'].name, 'Echo');
    assert.deepEqual(await section.getByTitle('Rename').allTextContents().then((t) => t.map((s) => s.trim())), ['Dub', 'Echo']);

    await section.getByRole('button', { name: 'Delete preset' }).first().click();
    const dialog = page.getByRole('dialog', { name: 'Delete "Dub"?' });
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await section.getByRole('button', { name: 'Dub' }).waitFor({ state: 'detached' });
    assert.deepEqual(Object.keys(await page.evaluate(() => window.__fakeCore.savedFile('presets.json'))), ['preset:a']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('the update dialog goes from the offer through the download to the restart', async () => {
    const { page, errors } = await openPage(browser.context, script, {
      answers: { check_for_updates: { value: UPDATE }, 'plugin:process|restart': { value: null } },
    });
    await page.goto(await server.url);
    const dialog = page.getByRole('dialog', { name: 'Update available' });
    await dialog.waitFor();
    await dialog.getByText('faster').waitFor();
    await page.evaluate(() => {
      const core = window.__fakeCore;
      core.answer('plugin:updater|download_and_install', () => {
        core.emit('updater://download', { rid: 3, event: 'Started', data: { contentLength: 4000000 } });
        core.emit('updater://download', { rid: 3, event: 'Progress', data: { chunkLength: 1000000 } });
        return new Promise((resolve) => (window.finishDownload = resolve));
      });
    });
    await dialog.getByRole('button', { name: 'Install & restart' }).click();
    await page.getByRole('dialog', { name: 'Downloading update' }).getByText('25%').waitFor();
    await page.screenshot({ path: join(shots, 'update-downloading-dark.png') });
    await page.evaluate(() => {
      window.__fakeCore.emit('updater://download', { rid: 3, event: 'Finished' });
    });
    await page.getByRole('dialog', { name: 'Installing update' }).waitFor();
    await page.evaluate(() => window.finishDownload(null));
    await page.waitForFunction(() => window.__fakeCore.callsOf('plugin:process|restart').length === 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('logs: send, clear, then send again with only the new records', async () => {
    const { page, errors } = await openPage(browser.context, script, {
      answers: {
        submit_debug_logs: { value: { ok: true, id: 'ref-7', receivedAt: 'now', key: 'k' } },
        'plugin:app|version': { value: '0.5.0' },
        'plugin:app|corvane_version': { value: '2.1' },
        'plugin:os|platform': { value: 'linux' },
        'plugin:os|version': { value: '12' },
        'plugin:os|arch': { value: 'x86_64' },
      },
    });
    await page.goto((await server.url) + '/logs');
    const send = page.getByRole('button', { name: 'Send debug logs' });
    await page.waitForFunction(() => document.querySelector('[data-bundle]')?.textContent !== '{}');
    await send.click();
    await page.getByText('Debug logs sent. Reference: ref-7').waitFor();
    await page.getByRole('list', { name: 'Activity log' }).getByText('Submitted debug logs ref-7').waitFor();
    await page.getByRole('button', { name: 'Clear logs' }).click();
    await page.getByText('No logs yet.').waitFor();
    await send.click();
    await page.getByText('Debug logs sent. Reference: ref-7').waitFor();
    const sent = await page.evaluate(() => window.__fakeCore.callsOf('submit_debug_logs').map((c) => c.args.payload.logs));
    assert.ok(sent[0].some((l) => l.message === 'Tavrin initialized'));
    assert.ok(sent[1].every((l) => l.level === 'warning'), JSON.stringify(sent[1]));
    await page.screenshot({ path: join(shots, 'logs-dark.png') });
    assert.deepEqual(errors, []);
    await page.close();
  });
});
