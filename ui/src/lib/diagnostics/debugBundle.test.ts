import { describe, expect, it } from 'vitest';
import type { UpdateCheck } from '$lib/core/commands';
import { bundleText, debugBundle, utf8Bytes, type BundleSources } from './debugBundle';
import type { UpdaterState } from '$lib/stores/UpdaterStore.svelte';

const UPDATE: UpdateCheck = { rid: 1, currentVersion: '0.5.0', version: '0.6.0', date: null, body: null, rawJson: {} };

const sources = (extra: Partial<BundleSources> = {}): BundleSources => ({
  info: undefined,
  now: new Date(Date.UTC(2026, 11, 16, 9, 0, 0, 5)),
  online: true,
  auth: { phase: 'signed_out', teams: [] },
  audio: { isRunning: false, runningPipelineId: null, inputDevices: [], outputDevices: [] },
  pipelineNames: [],
  updater: { state: { phase: 'idle' }, lastCheckedAt: null },
  logs: [],
  ...extra,
});

describe('the debug bundle', () => {
  it('keeps its key order and names unknown versions', () => {
    const bundle = JSON.parse(bundleText(debugBundle(sources())));
    expect(Object.keys(bundle)).toEqual([
      'app', 'appName', 'appVersion', 'generatedAt', 'platform', 'arch', 'system', 'auth', 'audio', 'pipelines',
      'network', 'updateStatus', 'logs',
    ]);
    expect(bundle).toMatchObject({
      appVersion: 'unknown',
      generatedAt: '2026-12-16T09:00:00.005Z',
      system: { osVersion: 'unknown', corvaneVersion: 'unknown', online: true },
      auth: { phase: 'signed_out', user: null, organization: null },
      audio: { running: false, activePipelineId: null, inputs: [], outputs: [] },
    });
    expect(bundle.network.signaling).toMatch(/^wss:\/\/.*\/ws\/\{roomCode\}$/);
  });

  it.each<[UpdaterState, string[]]>([
    [{ phase: 'idle' }, ['phase', 'channel', 'feed', 'lastCheckedAt']],
    [{ phase: 'error', message: 'boom' }, ['phase', 'message', 'channel', 'feed', 'lastCheckedAt']],
    [{ phase: 'downloading', update: UPDATE, downloaded: 1, total: null }, ['phase', 'version', 'channel', 'feed', 'lastCheckedAt']],
  ])('update status in %o has %o', (state, keys) => {
    const bundle = JSON.parse(bundleText(debugBundle(sources({ updater: { state, lastCheckedAt: 0 } }))));
    expect(Object.keys(bundle.updateStatus)).toEqual(keys);
    expect(bundle.updateStatus.lastCheckedAt).toBe('1970-01-01T00:00:00.000Z');
    expect(bundle.updateStatus.feed).toMatch(/\/v1\/feed\/tavrin\/latest\.json$/);
  });

  it('carries the user, the audio, the pipelines and the log as they stand', () => {
    const bundle = debugBundle(
      sources({
        info: { appVersion: '0.5.0', corvaneVersion: '2.1', platform: 'linux', osVersion: '12', arch: 'x86_64' },
        auth: {
          phase: 'signed_in',
          user: { id: 'u', email: 'a@example.org', name: 'Ann', token: 'secret' },
          organization: { id: 'o', name: 'Org', slug: 'org' },
        },
        audio: {
          isRunning: true,
          runningPipelineId: 'p1',
          inputDevices: [{ id: 'i', name: 'Mic', kind: 'input' }],
          outputDevices: [{ id: 'o', name: 'Speakers', kind: 'output' }],
        },
        pipelineNames: ['Voice', 'Music'],
        logs: [{ id: '1-1', at: 1, level: 'info', scope: 'app', message: 'hi' }],
      }),
    );
    expect(bundle).toMatchObject({
      appVersion: '0.5.0',
      platform: 'linux',
      arch: 'x86_64',
      auth: { user: { id: 'u', email: 'a@example.org', name: 'Ann' }, organization: { id: 'o', name: 'Org' } },
      audio: { running: true, activePipelineId: 'p1', inputs: ['Mic'], outputs: ['Speakers'] },
      pipelines: { configured: 2, names: ['Voice', 'Music'] },
      logs: [{ id: '1-1', at: 1, level: 'info', scope: 'app', message: 'hi' }],
    });
    expect(JSON.stringify(bundle)).not.toContain('secret');
  });

  it('counts UTF-8 bytes, not characters', () => {
    expect(utf8Bytes('Mikrofon Größe')).toBe(16);
  });
});
