import { afterEach, describe, expect, it } from 'vitest';
import { createFakeCore, type FakeCore } from '../../../tests/kit/fake-core';
import { setBridge } from '$lib/core/shell';
import type { UpdateCheck } from '$lib/core/commands';
import { LogStore } from './LogStore.svelte';
import { settleBeforeRestart, UpdaterStore } from './UpdaterStore.svelte';

const UPDATE: UpdateCheck = { rid: 7, currentVersion: '0.5.0', version: '0.6.0', date: null, body: 'feed note', rawJson: {} };

function setup(answers: Parameters<typeof createFakeCore>[0] = {}, notes: Response | null = null) {
  const core = createFakeCore({ answers: { check_for_updates: { value: UPDATE }, ...answers.answers }, stores: answers.stores });
  setBridge(core.bridge);
  const log = new LogStore(() => 1);
  const order: string[] = [];
  const fetched: string[] = [];
  const store = new UpdaterStore({
    log,
    now: () => 1_700_000_000_000,
    fetch: async (url) => {
      fetched.push(String(url));
      if (!notes) throw new TypeError('offline');
      return notes;
    },
    platform: async () => ({ arch: 'aarch64', os: 'linux' }),
    beforeRestart: async () => void order.push('beforeRestart'),
  });
  core.answer('plugin:process|restart', () => (order.push('restart'), null));
  return { core, store, log, order, fetched };
}
const messages = (log: LogStore) => log.entries.map((e) => `${e.level}: ${e.message}`).reverse();

afterEach(() => setBridge(null));

describe('the update check', () => {
  it('offers a newer release with the notes of the code host, else the feed note', async () => {
    const notes = new Response(JSON.stringify({ body: '  ## New\n- a  ' }), { status: 200 });
    const { store, log, fetched } = setup({}, notes);
    await store.check();
    expect(store.state).toEqual({ phase: 'available', update: UPDATE, notes: '## New\n- a' });
    expect(fetched[0]).toMatch(/\/tags\/v0\.6\.0$/);
    expect(store.lastCheckedAt).toBe(1_700_000_000_000);
    expect(messages(log)).toEqual(['info: Checking the stable OTA channel', 'info: Version 0.6.0 is available']);

    for (const response of [null, new Response('{}', { status: 200 }), new Response('x', { status: 404 })]) {
      const other = setup({}, response);
      await other.store.check();
      expect(other.store.state).toMatchObject({ phase: 'available', notes: 'feed note' });
    }
  });

  it.each([
    ['a silent check', true, 'idle'],
    ['a check the user asked for', false, 'up_to_date'],
  ])('with no newer release, %s ends in %s', async (_, silent, phase) => {
    const { store, log } = setup({ answers: { check_for_updates: { value: null } } });
    await store.check(silent);
    expect(store.state.phase).toBe(phase);
    expect(messages(log).at(-1)).toBe('info: This install is current');
  });

  it('a skipped version stays silent, but an asked-for check still offers it', async () => {
    const { store } = setup({ stores: { 'updater_prefs.json': { skippedVersion: '0.6.0' } } });
    await store.check(true);
    expect(store.state).toEqual({ phase: 'idle' });
    await store.check(false);
    expect(store.state.phase).toBe('available');
  });

  it('skip stores the version for later silent checks', async () => {
    const { store, core } = setup();
    await store.check(true);
    await store.skip('0.6.0');
    expect(store.state.phase).toBe('idle');
    expect(core.savedFile('updater_prefs.json')).toEqual({ skippedVersion: '0.6.0' });
    await store.check(true);
    expect(store.state.phase).toBe('idle');
  });

  it('a failed check carries the diagnosis after a blank line; a silent one stays idle', async () => {
    const { store, log } = setup({
      answers: { check_for_updates: { error: 'feed unreachable' }, diagnose_update_error: { value: 'DNS failed for host' } },
    });
    await store.check();
    expect(store.state).toEqual({ phase: 'error', message: 'feed unreachable\n\nDNS failed for host' });
    expect(store.lastCheckedAt).not.toBeNull();
    expect(messages(log).at(-1)).toBe('error: feed unreachable\n\nDNS failed for host');
    await store.check(true);
    expect(store.state.phase).toBe('idle');

    const bare = setup({ answers: { check_for_updates: { error: 'bad signature' }, diagnose_update_error: { error: 'x' } } });
    await bare.store.check();
    expect(bare.store.state).toEqual({ phase: 'error', message: 'bad signature' });
  });

  it('a diagnosis that repeats the failure shows it once; a silent failure is kept for the status card', async () => {
    const failure = 'Could not fetch a valid release from the update feed https://feed.test/latest.json';
    const diagnosis = `${failure}\ndebug: Feed { url: "https://feed.test/latest.json" }\ncaused by [0]: error sending request`;
    const { store } = setup({ answers: { check_for_updates: { error: failure }, diagnose_update_error: { value: diagnosis } } });
    await store.check(true);
    expect(store.state.phase).toBe('idle');
    const kept = store.lastFailure!;
    expect(kept.split(failure)).toHaveLength(2);
    expect(kept).toBe(`${failure}\n\ndebug: Feed { url: "https://feed.test/latest.json" }\ncaused by [0]: error sending request`);
    await store.check();
    expect(store.state).toEqual({ phase: 'error', message: kept });

    const ok = setup({ answers: { check_for_updates: { value: null } } });
    ok.store.lastFailure = 'earlier';
    await ok.store.check(true);
    expect(ok.store.lastFailure).toBeNull();
  });

  it('no check starts while an update downloads or installs', async () => {
    const { core, store } = setup();
    for (const state of [
      { phase: 'downloading', update: UPDATE, downloaded: 1, total: null },
      { phase: 'installing', update: UPDATE },
    ] as const) {
      store.state = state;
      await store.check();
      expect(store.state).toEqual(state);
    }
    expect(core.callsOf('check_for_updates')).toEqual([]);
  });

  it('a feed without a build for this platform says so without touching the check time', async () => {
    const { store, log } = setup({ answers: { check_for_updates: { error: 'None of the fallback platforms matched' } } });
    await store.check();
    expect(store.state).toEqual({
      phase: 'unsupported',
      message:
        'Unfortunately, the latest version has no build for aarch64 on Linux. It looks like you built it yourself, ' +
        'or this platform is no longer supported.',
    });
    expect(store.lastCheckedAt).toBeNull();
    expect(messages(log)).toEqual(['info: Checking the stable OTA channel']);
  });

  it('auto check is on unless stored off', async () => {
    const { store, core } = setup();
    expect(await store.getAutoCheck()).toBe(true);
    await store.setAutoCheck(false);
    expect(await store.getAutoCheck()).toBe(false);
    expect(core.savedFile('updater_prefs.json')).toEqual({ autoCheck: false });
  });
});

describe('installing', () => {
  async function available(core: FakeCore, store: UpdaterStore, events: (emit: (e: unknown) => void) => void) {
    core.answer('plugin:updater|download_and_install', () => {
      events((e) => core.emit('updater://download', e));
      return null;
    });
    await store.check();
  }

  it('follows the download, ignores progress once it has finished, settles the work, then restarts', async () => {
    const { core, store, order, log } = setup();
    const seen: unknown[] = [];
    await available(core, store, (emit) => {
      emit({ rid: 7, event: 'Started', data: { contentLength: 1000 } });
      emit({ rid: 7, event: 'Progress', data: { chunkLength: 300 } });
      emit({ rid: 99, event: 'Progress', data: { chunkLength: 50 } });
      seen.push(JSON.parse(JSON.stringify(store.state)));
      emit({ rid: 7, event: 'Finished' });
      emit({ rid: 7, event: 'Progress', data: { chunkLength: 200 } });
      seen.push(JSON.parse(JSON.stringify(store.state)));
    });
    await store.install();
    expect(seen).toEqual([
      { phase: 'downloading', update: UPDATE, downloaded: 300, total: 1000 },
      { phase: 'installing', update: UPDATE },
    ]);
    expect(order).toEqual(['beforeRestart', 'restart']);
    expect(core.callsOf('plugin:updater|download_and_install')[0].args).toEqual({ rid: 7 });
    expect(core.listenerCount('updater://download')).toBe(0);
    expect(messages(log).slice(-2)).toEqual(['info: Downloading version 0.6.0', 'info: Installing version 0.6.0']);
  });

  it('a failed download ends in the error phase without restarting; install outside "available" does nothing', async () => {
    const { core, store, order } = setup();
    await store.install();
    expect(core.callsOf('plugin:updater|download_and_install')).toEqual([]);
    await store.check();
    core.fail('plugin:updater|download_and_install', 'signature mismatch');
    await store.install();
    expect(store.state).toEqual({ phase: 'error', message: 'signature mismatch' });
    expect(order).toEqual([]);
  });

  it('before the restart the editor flushes its save and a running pipeline stops, in that order', async () => {
    const order: string[] = [];
    const engine = { isRunning: true, deactivatePipeline: async () => void order.push('stop') };
    await settleBeforeRestart({ flush: async () => void order.push('flush') }, engine);
    expect(order).toEqual(['flush', 'stop']);
    await settleBeforeRestart(null, { ...engine, isRunning: false });
    expect(order).toEqual(['flush', 'stop']);
  });
});
