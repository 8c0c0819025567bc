// The debug bundle: one JSON document describing this installation and the interface's state,
// with a fixed key order so that two bundles compare line by line.

import type { AuthStatus, DeviceInfo } from '$lib/core/commands';
import type { LogEntry } from '$lib/stores/LogStore.svelte';
import type { SystemInfo } from '$lib/stores/SystemInfo';
import type { UpdaterState } from '$lib/stores/UpdaterStore.svelte';
import { SIGNALING_URL, UPDATE_FEED_URL } from '$lib/config';

export interface BundleSources {
  info: SystemInfo | undefined;
  now: Date;
  online: boolean;
  auth: AuthStatus;
  audio: { isRunning: boolean; runningPipelineId: string | null; inputDevices: DeviceInfo[]; outputDevices: DeviceInfo[] };
  pipelineNames: string[];
  updater: { state: UpdaterState; lastCheckedAt: number | null };
  logs: LogEntry[];
}

const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

function authPart(status: AuthStatus) {
  const user = status.user;
  const organization = status.organization;
  return {
    phase: status.phase,
    user: user ? { id: text(user.id), email: text(user.email), name: text(user.name) } : null,
    organization: organization ? { id: organization.id, name: organization.name } : null,
  };
}

function updatePart({ state, lastCheckedAt }: BundleSources['updater']) {
  const withVersion = state.phase === 'available' || state.phase === 'downloading' || state.phase === 'installing';
  return {
    phase: state.phase,
    version: withVersion ? state.update.version : undefined,
    message: state.phase === 'error' ? state.message : undefined,
    channel: 'stable',
    feed: UPDATE_FEED_URL,
    lastCheckedAt: lastCheckedAt === null ? null : new Date(lastCheckedAt).toISOString(),
  };
}

/** The bundle as an object; undefined values vanish when it is written. */
export function debugBundle(s: BundleSources): Record<string, unknown> {
  const unknown = (value: string | undefined) => value ?? 'unknown';
  return {
    app: 'tavrin',
    appName: 'Tavrin',
    appVersion: unknown(s.info?.appVersion),
    generatedAt: s.now.toISOString(),
    platform: unknown(s.info?.platform),
    arch: unknown(s.info?.arch),
    system: {
      osVersion: unknown(s.info?.osVersion),
      corvaneVersion: unknown(s.info?.corvaneVersion),
      online: s.online,
    },
    auth: authPart(s.auth),
    audio: {
      running: s.audio.isRunning,
      activePipelineId: s.audio.runningPipelineId ?? null,
      inputs: s.audio.inputDevices.map((d) => d.name),
      outputs: s.audio.outputDevices.map((d) => d.name),
    },
    pipelines: { configured: s.pipelineNames.length, names: s.pipelineNames },
    network: { signaling: `${SIGNALING_URL}/ws/{roomCode}` },
    updateStatus: updatePart(s.updater),
    logs: s.logs.map(({ id, at, level, scope, message }) => ({ id, at, level, scope, message })),
  };
}

export const bundleText = (bundle: Record<string, unknown>): string => JSON.stringify(bundle, null, 2);

/** Size of a text in UTF-8 bytes. */
export const utf8Bytes = (value: string): number => new TextEncoder().encode(value).length;
