// A collaborator node's side of its room: whether the dashboard input is available, the room it
// hosts or has joined, the peers in it with their link figures, the cables of a peer that leaves,
// and the identity it announces to the core. The node's face draws it and calls its actions.

import { untrack } from 'svelte';
import type { WebRtcPeer } from '$lib/core/commands';
import { errorMessage, IpcApi } from '$lib/core/ipc';
import { onNodeEvent } from './contract';
import { highestInput, num, type NodeCanvas } from './faces/canvas';
import { codecForProfile, LossRateEstimator, resolveProfile, switchProfile, type CollaboratorProfile, type ProfileSettings } from './network';

export const CHECKING = 'Checking dashboard input availability…';
/** How often the peers' link figures and the receive delay are read while anyone is connected. */
export const FIGURES_INTERVAL_MS = 2000;

export interface Peer {
  peerId: string;
  name: string;
  channels: number[];
  muted: boolean;
}

export interface PeerFigures {
  ping: number | null;
  loss: number | null;
}

const str = (v: unknown, fallback: string): string => (typeof v === 'string' ? v : fallback);

export type RoomPhase = 'idle' | 'hosting' | 'joining';

/** What the room needs of its node: the id, the node's data as the face has it, and the canvas. */
export interface CollaboratorNode {
  id(): string;
  data(): Record<string, unknown>;
  canvas: Pick<NodeCanvas, 'update' | 'edges' | 'deleteEdges'>;
}

/** The peers of a session the core still runs, as the face lists them. */
export function restoredPeers(peers: readonly WebRtcPeer[] | null | undefined): Peer[] {
  return (peers ?? []).map((p) => ({ peerId: p.peerId, name: p.name ?? '', channels: Array.isArray(p.channels) ? p.channels.filter(Number.isInteger) : [], muted: p.muted }));
}

/** Whether a cable leaves from one of a peer's handles: the peer's own or one of its channels. */
export function isPeerHandle(handle: string | null | undefined, peerId: string): boolean {
  const own = `peer:${peerId}`;
  return handle === own || !!handle?.startsWith(`${own}:`);
}

export class CollaboratorRoom {
  checked = $state(false);
  available = $state(false);
  availability = $state(CHECKING);
  phase = $state<RoomPhase>('idle');
  roomCode = $state('');
  joinCode = $state('');
  hostPassword = $state('');
  joinPassword = $state('');
  busy = $state(false);
  message = $state('');
  peers = $state<Peer[]>([]);
  figures = $state<Record<string, PeerFigures>>({});
  bufferMs = $state(0);

  effective: ProfileSettings = $derived(resolveProfile(this.#data(), this.available));
  dashboard = $derived(this.effective.profile === 'dashboard-input');
  checkingDashboard = $derived(this.#data().profile === 'dashboard-input' && !this.checked);
  opusBitrate = $derived(num(this.#data().opusBitrate, 96000));
  opusApplication = $derived(str(this.#data().opusApplication, 'voip'));
  name = $derived(str(this.#data().name, ''));

  #node: CollaboratorNode;
  #estimators = new Map<string, LossRateEstimator>();
  #poll: ReturnType<typeof setInterval> | null = null;

  constructor(node: CollaboratorNode) {
    this.#node = node;
  }

  #data(): Record<string, unknown> {
    return this.#node.data();
  }

  #write(patch: Record<string, unknown>): void {
    this.#node.canvas.update(this.#node.id(), patch);
  }

  connectedInputs(): number {
    return highestInput(this.#node.canvas.edges(), this.#node.id());
  }

  /** The channels the node sends: one for the dashboard input, else its cabled inputs (1 to 255). */
  channelCount(profile: string): number {
    return profile === 'dashboard-input' ? 1 : Math.min(Math.max(this.connectedInputs(), 1), 255);
  }

  sendIdentity(settings = untrack(() => this.effective)): void {
    const d = untrack(() => this.#data());
    IpcApi.webrtcSetIdentity(this.#node.id(), str(d.name, ''), this.channelCount(settings.profile), codecForProfile(settings.profile, settings.codec),
      settings.profile, num(d.opusBitrate, 96000), str(d.opusApplication, 'voip')).catch(() => {});
  }

  #becomeUnavailable(reason: string): void {
    this.available = false;
    this.availability = reason;
    if (untrack(() => this.#data().profile) === 'dashboard-input') {
      const settings = resolveProfile(untrack(() => this.#data()), false);
      this.#write({ ...settings, channels: Math.min(this.connectedInputs(), 255) });
      this.sendIdentity(settings);
    }
  }

  /** Asks for the dashboard input's availability and a running session, and follows the room's
   *  events; the returned function stops all of it (the face calls it when it goes). */
  start(): () => void {
    const id = this.#node.id();
    IpcApi.webrtcRemoteInputStatus().then(
      (s) => {
        if (s?.enabled) {
          this.available = true;
          this.availability = '';
          this.sendIdentity(resolveProfile(untrack(() => this.#data()), true));
        } else this.#becomeUnavailable(s?.reason || 'Dashboard input is disabled.');
        this.checked = true;
      },
      (e) => {
        this.#becomeUnavailable(errorMessage(e));
        this.checked = true;
      },
    );
    this.sendIdentity();
    IpcApi.webrtcSessionState(id).then(
      (s) => {
        if (!s || s.phase === 'idle') return;
        this.phase = s.phase === 'hosting' ? 'hosting' : 'joining';
        this.roomCode = s.roomCode ?? '';
        this.peers = restoredPeers(s.peers);
        if (this.peers.length) this.#startFigures();
      },
      () => {},
    );
    const stops = [
      onNodeEvent(IpcApi.onWebrtcConnected, id, (e) => {
        if (!this.peers.some((p) => p.peerId === e.peerId)) this.peers = [...this.peers, { peerId: e.peerId, name: '', channels: [], muted: false }];
        this.busy = false;
        this.#startFigures();
      }),
      onNodeEvent(IpcApi.onWebrtcDisconnected, id, (e) => {
        this.#dropPeerEdges(e.peerId);
        this.peers = this.peers.filter((p) => p.peerId !== e.peerId);
        this.#estimators.delete(e.peerId);
        if (this.phase === 'joining' && this.peers.length === 0) {
          this.leave(false);
          this.message = 'Host left the room';
        }
      }),
      onNodeEvent(IpcApi.onWebrtcMeta, id, (e) => {
        // Metadata of a peer not yet connected is dropped.
        this.peers = this.peers.map((p) => (p.peerId === e.peerId ? { ...p, name: e.name ?? '', channels: Array.from({ length: e.channels ?? 0 }, (_, k) => k) } : p));
      }),
      onNodeEvent(IpcApi.onWebrtcError, id, (e) => {
        this.message = e.error;
        this.busy = false;
        if (this.phase === 'joining' && this.peers.length === 0) this.phase = 'idle';
      }),
    ];
    return () => {
      stops.forEach((s) => s());
      this.#stopFigures();
    };
  }

  /** The channel count follows the cabled inputs (the face calls this from an effect). */
  followInputs(): void {
    const want = this.channelCount(this.effective.profile);
    if (want !== untrack(() => this.#data().channels)) {
      this.#write({ channels: want });
      this.sendIdentity();
    }
  }

  #startFigures(): void {
    if (this.#poll) return;
    const id = this.#node.id();
    this.#poll = setInterval(async () => {
      if (!this.peers.length) return;
      this.bufferMs = await IpcApi.webrtcBufferMs(id).catch(() => 0);
      const stats = await IpcApi.webrtcPeerStats(id).catch(() => null);
      if (!stats) return;
      const next = { ...this.figures };
      for (const [peerId, s] of Object.entries(stats)) {
        let e = this.#estimators.get(peerId);
        if (!e) this.#estimators.set(peerId, (e = new LossRateEstimator()));
        next[peerId] = { ping: s.pingMs ?? null, loss: e.update(s.packets, s.lost) };
      }
      this.figures = next;
    }, FIGURES_INTERVAL_MS);
  }

  #stopFigures(): void {
    if (this.#poll) clearInterval(this.#poll);
    this.#poll = null;
  }

  #dropPeerEdges(peerId: string): void {
    const id = this.#node.id();
    const doomed = this.#node.canvas.edges().filter((e) => e.source === id && isPeerHandle(e.sourceHandle, peerId)).map((e) => e.id);
    if (doomed.length) this.#node.canvas.deleteEdges(doomed);
  }

  /** Back to idle: the room is left (told to the core unless `send` is false), the peers' cables go. */
  leave(send = true): void {
    if (send) IpcApi.webrtcLeaveRoom(this.#node.id()).catch(() => {});
    for (const p of this.peers) this.#dropPeerEdges(p.peerId);
    this.#stopFigures();
    this.phase = 'idle';
    this.roomCode = '';
    this.joinCode = '';
    this.hostPassword = '';
    this.joinPassword = '';
    this.peers = [];
    this.figures = {};
    this.#estimators = new Map();
    this.message = '';
    this.busy = false;
  }

  chooseProfile(profile: string): void {
    if (this.phase !== 'idle' || this.busy) return;
    if (profile === 'dashboard-input' && !this.available) {
      this.message = this.availability || CHECKING;
      return;
    }
    const settings = switchProfile(untrack(() => this.#data()), profile as CollaboratorProfile);
    this.#write({ ...settings, channels: this.channelCount(settings.profile) });
    this.sendIdentity(settings);
  }

  setName(name: string): void {
    this.#write({ name });
    // Announced once the face has the new data.
    queueMicrotask(() => this.sendIdentity());
  }

  setCodec(codec: string): void {
    this.#write({ codec, collaboratorCodec: codec });
    queueMicrotask(() => this.sendIdentity());
  }

  async create(): Promise<void> {
    if (this.checkingDashboard) return void (this.message = CHECKING);
    if (this.dashboard && !this.available) return void (this.message = this.availability);
    this.busy = true;
    this.message = '';
    try {
      const hash = await IpcApi.webrtcHashPassword(this.hostPassword);
      this.roomCode = await IpcApi.webrtcCreateRoom(this.#node.id(), this.opusBitrate, this.opusApplication, this.effective.profile, hash);
      this.phase = 'hosting';
    } catch (e) {
      this.message = errorMessage(e);
    } finally {
      this.busy = false;
    }
  }

  async join(): Promise<void> {
    if (this.checkingDashboard) return void (this.message = CHECKING);
    this.busy = true;
    this.message = '';
    try {
      const hash = await IpcApi.webrtcHashPassword(this.joinPassword);
      await IpcApi.webrtcJoinRoom(this.#node.id(), this.joinCode.trim().toUpperCase(), this.opusBitrate, this.opusApplication, hash);
      // Busy until the first peer connects or an error arrives.
      this.phase = 'joining';
    } catch (e) {
      this.message = errorMessage(e);
      this.busy = false;
    }
  }

  toggleMute(p: Peer): void {
    const muted = !p.muted;
    this.peers = this.peers.map((x) => (x.peerId === p.peerId ? { ...x, muted } : x));
    IpcApi.webrtcSetPeerMuted(this.#node.id(), p.peerId, muted).catch(() => {});
  }

  disconnect(peerId: string): void {
    IpcApi.webrtcDisconnectPeer(this.#node.id(), peerId).catch(() => {});
  }
}
