// The undecorated main window as a desktop user handles it, with a real pointer (xdotool) under
// a window manager: dragging the guide's title bar and the sidebar's header moves the window, a
// double click there maximises it and another restores it, and the controls inside those bars
// stay clickable and never move it.
import assert from 'node:assert/strict';
import { TavrinApp, makeHome, output, startWindowManager, waitFor } from '../support/tavrin_app.mjs';

const step = (text) => console.error(`window app: ${text}`);
const home = makeHome('window-app');
const wm = await startWindowManager(home.env);
let app;

const x = (...args) => output(home.env, 'xdotool', ...args);

// The X id of the application's main window (the splash is gone once the page is driven).
async function mainWindowId() {
  const ids = (await x('search', '--name', '^Tavrin$').catch(() => '')).split('\n').filter(Boolean);
  for (const id of ids) {
    const pid = Number((await x('getwindowpid', id).catch(() => '0')).trim());
    const attrs = await output(home.env, 'xwininfo', '-id', id).catch(() => '');
    if (pid === app.pid && /Map State: IsViewable/.test(attrs) && /Width: 1200\n/.test(attrs)) return id;
  }
  return null;
}

// Where the window's inside is on the screen, and its size, as the X server says.
async function geometry(id) {
  const attrs = await output(home.env, 'xwininfo', '-id', id);
  const n = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(attrs)[1]);
  return { x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), width: n('Width'), height: n('Height') };
}

const netState = (id) => output(home.env, 'xprop', '-id', id, '_NET_WM_STATE').catch(() => '');
const maximized = async (id) => /_NET_WM_STATE_MAXIMIZED_VERT/.test(await netState(id));

// A point of the element `css` on its own surface (no child element under it), in page pixels.
async function ownSurface(css) {
  const point = await waitFor(`a free point of ${css}`, () => app.execute(`const el = document.querySelector(arguments[0]);
    const r = el.getBoundingClientRect();
    const y = r.top + r.height / 2;
    for (let x = r.right - 2; x > r.left; x -= 2) {
      if (document.elementFromPoint(x, y) === el) return [Math.round(x), Math.round(y)];
    }
    return null;`, [css]), { timeoutMs: 10000 }).catch(() => null);
  if (!point) {
    const seen = await app.execute(`const el = document.querySelector(arguments[0]); const r = el.getBoundingClientRect();
      const at = document.elementFromPoint(r.right - 4, r.top + r.height / 2);
      return JSON.stringify({ rect: [r.left, r.top, r.width, r.height], at: at && at.outerHTML.slice(0, 200) });`, [css]);
    assert.fail(`${css} has no free surface: ${seen}`);
  }
  return point;
}

async function centreOf(css) {
  return app.execute(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`, [css]);
}

// Presses the primary button at page point `at`, moves the pointer by `by` and releases it.
// The move is repeated a pixel to and fro until the window follows or the deadline passes: the
// window manager takes the pointer only once the shell has asked it to.
async function drag(id, at, by, { expectMove = true } = {}) {
  const start = await geometry(id);
  const sx = start.x + at[0];
  const sy = start.y + at[1];
  await x('mousemove', String(sx), String(sy));
  await x('mousedown', '1');
  let moved = false;
  try {
    const deadline = Date.now() + (expectMove ? 15000 : 1500);
    for (let i = 0; Date.now() < deadline; i++) {
      await x('mousemove', String(sx + by[0] + (i % 2)), String(sy + by[1]));
      const now = await geometry(id);
      if (now.x !== start.x || now.y !== start.y) {
        moved = true;
        if (expectMove) break;
      }
    }
    await x('mousemove', String(sx + by[0]), String(sy + by[1]));
  } finally {
    await x('mouseup', '1');
  }
  return { start, moved };
}

try {
  app = await TavrinApp.launch(home.env);
  await app.waitRoute('pipelines');
  const id = await waitFor('the main window', mainWindowId);

  // The sidebar's header: a press on its free surface moves the window by the pointer's way.
  const sidebarHeader = 'nav[data-sidebar] [data-corvane-drag-region]';
  {
    const { start } = await drag(id, await ownSurface(sidebarHeader), [120, 70]);
    const end = await waitFor('the window at its new place', async () => {
      const g = await geometry(id);
      return g.x === start.x + 120 && g.y === start.y + 70 ? g : null;
    });
    assert.deepEqual([end.width, end.height], [start.width, start.height]);
  }
  step('the sidebar header drags the window');

  // Its collapse button stays a button: pressed and dragged it moves nothing; clicked, it collapses.
  {
    const { moved } = await drag(id, await centreOf(`${sidebarHeader} button`), [80, 40], { expectMove: false });
    assert.equal(moved, false, 'a drag on the collapse button moved the window');
    const before = await geometry(id);
    const [bx, by] = await centreOf(`${sidebarHeader} button`);
    await x('mousemove', String(before.x + bx), String(before.y + by));
    await x('click', '1');
    await waitFor('the sidebar collapsed', () => app.execute("return document.querySelector('nav[data-sidebar=\"collapsed\"]') !== null"));
    assert.deepEqual(await geometry(id), before);
    await app.click('button[aria-label="Expand sidebar"]');
  }
  step('the collapse button inside it stays a button');

  // The guide's title bar: dragged, the window follows; a double click maximises, another restores.
  await app.go('/wiki', 'wiki');
  const bar = 'main[data-route="wiki"] header[data-corvane-drag-region]';
  {
    const { start } = await drag(id, await ownSurface(bar), [-60, 45]);
    await waitFor('the window at its new place', async () => {
      const g = await geometry(id);
      return g.x === start.x - 60 && g.y === start.y + 45;
    });
  }
  step('the title bar drags the window');

  const doubleClickAt = async (at) => {
    const g = await geometry(id);
    await x('mousemove', String(g.x + at[0]), String(g.y + at[1]));
    await x('click', '--repeat', '2', '--delay', '60', '1');
  };
  const normal = await geometry(id);
  await doubleClickAt(await ownSurface(bar));
  await waitFor('the window maximized', () => maximized(id));
  await waitFor('the shell to see it maximized', async () => (await app.invoke('plugin:window|is_maximized')).value === true);
  await doubleClickAt(await ownSurface(bar));
  await waitFor('the window restored', async () => !(await maximized(id)));
  await waitFor('its size back', async () => {
    const g = await geometry(id);
    return g.width === normal.width && g.height === normal.height;
  });
  step('a double click on the title bar maximises and restores');

  // A double click on the theme switch inside the bar toggles the theme twice and leaves the
  // window as it was.
  {
    const dark = () => app.execute("return document.documentElement.classList.contains('dark')");
    const themeBefore = await dark();
    const before = await geometry(id);
    const at = await centreOf(`${bar} button[aria-label="Theme toggle"]`);
    await x('mousemove', String(before.x + at[0]), String(before.y + at[1]));
    await x('click', '1');
    await waitFor('the theme switched', async () => (await dark()) !== themeBefore);
    await x('click', '1');
    await waitFor('the theme switched back', async () => (await dark()) === themeBefore);
    await doubleClickAt(at);
    // Two more presses: the theme is where it was, and the window was neither moved nor maximised.
    await waitFor('the theme after the double click', async () => (await dark()) === themeBefore);
    assert.equal(await maximized(id), false);
    assert.deepEqual(await geometry(id), before);
  }
  step('the theme switch inside the bar stays a button');
  console.log('window app: passed');
} catch (e) {
  console.error(app?.output ?? '');
  console.error(e);
  process.exitCode = 1;
} finally {
  await app?.quit();
  await wm.stop();
  home.remove();
}
