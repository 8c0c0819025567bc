// The interface's one mirror of the core's audio state and its one way to start, stop and
// change the running pipeline. It also carries the two error texts the core and the interface
// agree on: "not running" and the form "choose-file (node <id>): <reason>".

import type { AudioApplication, DeviceInfo, EngineGraph, EngineState } from '$lib/core/commands';
import { errorMessage, IpcApi, ShellApi } from '$lib/core/ipc';
import type { Unlisten } from '$lib/core/shell';
import type { PipelineEdge, PipelineNode } from '$lib/pipelines/PipelineDocument';
import { pipelineStore as defaultPipelineStore, type PipelineStore } from '$lib/pipelines/PipelineStore.svelte';
import { logStore as defaultLog, type LogStore } from './LogStore.svelte';
import { showError } from './toasts.svelte';
import { formatExtension } from '$lib/nodes/recording';

export interface Graph extends EngineGraph {
  nodes: PipelineNode[];
  edges: PipelineEdge[];
}

export const RECONNECT_INTERVAL_MS = 3000;

const CHOOSE_FILE = 'choose-file (node ';

/** The node id of a choose-file failure, or null when the message has another form. */
export function chooseFileNodeId(message: string): string | null {
  const start = message.indexOf(CHOOSE_FILE);
  if (start < 0) return null;
  const from = start + CHOOSE_FILE.length;
  const end = message.indexOf(')', from);
  return end < 0 ? null : message.slice(from, end);
}

/** The file extension of a recording node's format. */
export function recordingExtension(data: Record<string, unknown> | undefined): string {
  return formatExtension(data?.format);
}

/** The graph without `omitted` nodes and the edges that touch them; the graph itself when none. */
export function reducedGraph(graph: Graph, omitted: Set<string>): Graph {
  if (omitted.size === 0) return graph;
  const nodes = graph.nodes.filter((n) => !omitted.has(n.id));
  const kept = new Set(nodes.map((n) => n.id));
  return { nodes, edges: graph.edges.filter((e) => kept.has(e.source) && kept.has(e.target)) };
}

export class AudioEngineStore {
  inputDevices = $state<DeviceInfo[]>([]);
  outputDevices = $state<DeviceInfo[]>([]);
  audioApplications = $state<AudioApplication[]>([]);
  isRunning = $state(false);
  runningPipelineId = $state<string | null>(null);
  startedAt = $state<number | null>(null);
  chooseFileNodeId = $state<string | null>(null);
  pendingRetryPipelineId = $state<string | null>(null);
  pendingNodeIds = $state<Set<string>>(new Set());
  missingFilePaths = $state<Set<string>>(new Set());

  fullGraph: Graph | null = null;
  #reconnect: ReturnType<typeof setInterval> | null = null;
  #unlisten: Unlisten | null = null;
  #pipelines: PipelineStore;
  #log: LogStore;
  #now: () => number;

  constructor(pipelines: PipelineStore = defaultPipelineStore, log: LogStore = defaultLog, now = Date.now) {
    this.#pipelines = pipelines;
    this.#log = log;
    this.#now = now;
  }

  async init(): Promise<void> {
    this.#unlisten = await IpcApi.onState((state) => this.#onState(state));
    let active: string | null = null;
    try {
      active = await IpcApi.activePipelineId();
    } catch {
      active = null;
    }
    this.runningPipelineId = active;
    this.isRunning = active !== null;
    this.startedAt = active !== null ? this.#now() : null;
    await Promise.all([
      this.refreshInputDevices().catch((e) =>
        this.#log.record('warning', 'audio', `Input discovery failed: ${errorMessage(e)}`),
      ),
      this.refreshOutputDevices().catch((e) =>
        this.#log.record('warning', 'audio', `Output discovery failed: ${errorMessage(e)}`),
      ),
    ]);
    this.#log.record(
      'info',
      'audio',
      `Discovered ${this.inputDevices.length} inputs and ${this.outputDevices.length} outputs`,
    );
    void this.refreshAudioApplications();
  }

  destroy(): void {
    this.#unlisten?.();
    this.#unlisten = null;
    this.#stopReconnect();
  }

  async refreshInputDevices(): Promise<void> {
    this.inputDevices = await IpcApi.listInputDevices();
  }

  async refreshOutputDevices(): Promise<void> {
    this.outputDevices = await IpcApi.listOutputDevices();
  }

  async refreshAudioApplications(): Promise<void> {
    let apps: AudioApplication[];
    try {
      apps = await IpcApi.listAudioApplications();
    } catch {
      apps = [];
    }
    this.audioApplications = apps;
    if (apps.length === 0) return;
    // The field holds a proxy of `apps`, never `apps` itself: a later refresh is told by its own list.
    const current = this.audioApplications;
    try {
      const icons = await IpcApi.getAppIcons(apps.map((a) => a.bundleId));
      if (this.audioApplications === current) {
        this.audioApplications = apps.map((a) => (icons[a.bundleId] ? { ...a, icon: icons[a.bundleId] } : a));
      }
    } catch {
      // icons are optional
    }
  }

  async activatePipeline(pipelineId: string, graph: Graph): Promise<void> {
    try {
      await IpcApi.startPipeline(pipelineId, engineGraph(graph));
    } catch (error) {
      if (await this.#chooseFile(pipelineId, graph, error)) return;
      throw error;
    }
    this.runningPipelineId = pipelineId;
    this.#pipelines.setActivePipelineId(pipelineId).catch(() => {});
  }

  async deactivatePipeline(): Promise<void> {
    this.#stopReconnect();
    await IpcApi.stopPipeline();
    await this.#pipelines.setActivePipelineId(null).catch(() => {});
  }

  async autoActivateOnLaunch(): Promise<void> {
    if (this.isRunning) return;
    let id: string | null;
    try {
      id = await this.#pipelines.getActivePipelineId();
    } catch {
      return;
    }
    if (!id) return;
    const document = await this.#pipelines.get(id).catch(() => null);
    if (!document || this.#pipelines.isNewerVersion(document)) return;
    const full: Graph = { nodes: document.nodes, edges: document.edges };
    this.fullGraph = full;
    this.pendingNodeIds = await this.#unresolvedInputs(full);
    try {
      await IpcApi.startPipeline(document.id, engineGraph(reducedGraph(full, this.pendingNodeIds)));
    } catch (error) {
      this.reportError(error);
      return;
    }
    this.runningPipelineId = document.id;
    this.#startReconnect();
  }

  async restartPipeline(graph: Graph): Promise<void> {
    let failure: unknown;
    try {
      await IpcApi.reconcilePipeline(engineGraph(graph));
      return;
    } catch (error) {
      failure = error;
    }
    if (errorMessage(failure).includes('not running') && this.runningPipelineId !== null) {
      try {
        await IpcApi.startPipeline(this.runningPipelineId, engineGraph(graph));
        return;
      } catch (error) {
        failure = error;
      }
    }
    const nodeId = chooseFileNodeId(errorMessage(failure));
    if (nodeId === null) throw failure;
    this.chooseFileNodeId = nodeId;
    this.pendingRetryPipelineId = null;
  }

  reportError(error: unknown): void {
    showError(errorMessage(error));
  }

  #onState(state: EngineState): void {
    if (state.kind === 'started') {
      this.isRunning = true;
      this.runningPipelineId = state.pipelineId;
      this.startedAt = this.#now();
      this.#log.record('info', 'audio', 'Pipeline started');
    } else if (state.kind === 'stopped') {
      this.#stopReconnect();
      this.isRunning = false;
      this.runningPipelineId = null;
      this.startedAt = null;
      this.#log.record('info', 'audio', 'Pipeline stopped');
    }
  }

  /** Applies the choose-file contract; true when the failure was handled by it. */
  async #chooseFile(pipelineId: string, graph: Graph, error: unknown): Promise<boolean> {
    const nodeId = chooseFileNodeId(errorMessage(error));
    if (nodeId === null) return false;
    if (this.#pipelines.editorActions) {
      this.chooseFileNodeId = nodeId;
      this.pendingRetryPipelineId = pipelineId;
      return true;
    }
    const node = graph.nodes.find((n) => n.id === nodeId);
    if (!node) return true;
    const extension = recordingExtension(node.data);
    const path = await ShellApi.saveDialog({
      title: 'Save recording',
      filters: [{ name: extension.toUpperCase(), extensions: [extension] }],
    });
    if (!path) return true;
    const patch = (n: PipelineNode) =>
      n.id === nodeId ? { ...n, data: { ...n.data, filePath: path, allowOverwrite: true } } : n;
    const changed: Graph = { nodes: graph.nodes.map(patch), edges: graph.edges };
    void this.#pipelines
      .get(pipelineId)
      .then((document) => {
        if (document) {
          return this.#pipelines.save({ ...document, nodes: document.nodes.map(patch), updatedAt: this.#now() });
        }
      })
      .catch(() => {});
    await this.activatePipeline(pipelineId, changed);
    return true;
  }

  async #unresolvedInputs(graph: Graph): Promise<Set<string>> {
    await this.refreshAudioApplications();
    const playing = new Set(this.audioApplications.map((a) => a.bundleId));
    const unresolved = new Set<string>();
    for (const node of graph.nodes) {
      const bundleId = node.data?.bundleId;
      if (node.kind === 'appAudio' && typeof bundleId === 'string' && bundleId && !playing.has(bundleId)) {
        unresolved.add(node.id);
      }
    }
    const paths = [
      ...new Set(
        graph.nodes
          .filter((n) => n.kind === 'audioFile' && typeof n.data?.filePath === 'string' && n.data.filePath)
          .map((n) => n.data!.filePath as string),
      ),
    ];
    const exists = await Promise.all(paths.map((p) => IpcApi.pathExists(p).catch(() => true)));
    const missing = new Set(paths.filter((_, i) => !exists[i]));
    this.missingFilePaths = missing;
    for (const node of graph.nodes) {
      if (node.kind === 'audioFile' && missing.has(node.data?.filePath as string)) unresolved.add(node.id);
    }
    return unresolved;
  }

  #startReconnect(): void {
    this.#stopReconnect();
    this.#reconnect = setInterval(() => void this.#tick(), RECONNECT_INTERVAL_MS);
  }

  #stopReconnect(): void {
    if (this.#reconnect !== null) clearInterval(this.#reconnect);
    this.#reconnect = null;
  }

  async #tick(): Promise<void> {
    const full = this.fullGraph;
    if (this.pendingNodeIds.size === 0 || !full || this.runningPipelineId === null) {
      this.#stopReconnect();
      return;
    }
    const unresolved = await this.#unresolvedInputs(full);
    // Compared by size only: one input back while another went missing changes nothing.
    if (unresolved.size === this.pendingNodeIds.size) return;
    this.pendingNodeIds = unresolved;
    try {
      await this.restartPipeline(reducedGraph(full, unresolved));
    } catch {
      return;
    }
    if (this.pendingNodeIds.size === 0) this.#stopReconnect();
  }
}

/** A graph as the core receives it: only the nodes and edges. */
function engineGraph(graph: Graph): EngineGraph {
  return { nodes: graph.nodes, edges: graph.edges };
}

export const audioEngine = new AudioEngineStore();
