// The interface's one mirror of the core's audio state and its one way to start, stop and
// change the running pipeline. It also carries the two error texts the core and the interface
// agree on: "not running" and the form "choose-file (node <id>): <reason>".

import type { AudioApplication, DeviceInfo, EngineGraph, EngineState } from '$lib/core/commands';
import { errorMessage, IpcApi, onNodeError, onRecorderProgress, ShellApi } from '$lib/core/ipc';
import type { Unlisten } from '$lib/core/shell';
import type { PipelineEdge, PipelineNode } from '$lib/pipelines/PipelineDocument';
import { pipelineStore as defaultPipelineStore, type PipelineStore } from '$lib/pipelines/PipelineStore.svelte';
import { logStore as defaultLog, type LogStore } from './LogStore.svelte';
import { showError, toasts } from './toasts.svelte';
import { formatExtension } from '$lib/nodes/recording';
import { labelledText, namedNodes, type NamedNode } from '$lib/editor/nodeErrors';

export interface Graph extends EngineGraph {
  nodes: PipelineNode[];
  edges: PipelineEdge[];
}

export const RECONNECT_INTERVAL_MS = 3000;
/**
 * How often the device lists and the open editor's input files are read again while it is open:
 * a device or file that goes away shows on its node.
 */
export const AVAILABILITY_POLL_MS = 2000;

const CHOOSE_FILE = 'choose-file (node ';

/** The node id of a choose-file failure, or null when the message has another form. */
export function chooseFileNodeId(message: string): string | null {
  const start = message.indexOf(CHOOSE_FILE);
  if (start < 0) return null;
  const from = start + CHOOSE_FILE.length;
  const end = message.indexOf(')', from);
  return end < 0 ? null : message.slice(from, end);
}

/** The reason of a choose-file failure ("directory does not exist"), or null when the message has another form. */
export function chooseFileReason(message: string): string | null {
  if (chooseFileNodeId(message) === null) return null;
  const at = message.indexOf('): ', message.indexOf(CHOOSE_FILE));
  return at < 0 ? null : message.slice(at + 3) || null;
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
  /** The core's last error about each node, by node id, with node ids told by their labels; cleared by a start. */
  nodeErrors = $state<Record<string, string>>({});
  /** The whole core text of the choose-file failure that chooseFileNodeId answers. */
  chooseFileMessage = $state<string | null>(null);

  fullGraph: Graph | null = null;
  #reconnect: ReturnType<typeof setInterval> | null = null;
  #unlisten: Unlisten | null = null;
  #unlistenRecorder: Unlisten | null = null;
  #unlistenNodeError: Unlisten | null = null;
  #devicePoll: ReturnType<typeof setInterval> | null = null;
  #deviceWatchers = 0;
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
    // A recording that fails says so on its node.
    this.#unlistenRecorder = await onRecorderProgress((p) => {
      if (typeof p?.nodeId === 'string' && typeof p.error === 'string' && p.error) this.setNodeError(p.nodeId, p.error);
    }).catch(() => null);
    // So does a speaker or a capture whose device went away, or never was there.
    this.#unlistenNodeError = await onNodeError((p) => {
      if (typeof p?.nodeId === 'string' && typeof p.error === 'string' && p.error) this.setNodeError(p.nodeId, p.error);
    }).catch(() => null);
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
    this.#unlistenRecorder?.();
    this.#unlistenRecorder = null;
    this.#unlistenNodeError?.();
    this.#unlistenNodeError = null;
    this.#stopReconnect();
    if (this.#devicePoll !== null) clearInterval(this.#devicePoll);
    this.#devicePoll = null;
    this.#deviceWatchers = 0;
  }

  /**
   * Reads the device lists and checks the open editor's input files every AVAILABILITY_POLL_MS
   * until the returned function is called (counted per caller).
   */
  watchAvailability(): () => void {
    this.#deviceWatchers++;
    if (this.#devicePoll === null) {
      this.#devicePoll = setInterval(() => {
        this.refreshInputDevices().catch(() => {});
        this.refreshOutputDevices().catch(() => {});
        void this.checkEditorFiles();
      }, AVAILABILITY_POLL_MS);
    }
    let done = false;
    return () => {
      if (done) return;
      done = true;
      if (--this.#deviceWatchers === 0 && this.#devicePoll !== null) {
        clearInterval(this.#devicePoll);
        this.#devicePoll = null;
      }
    };
  }

  /** Checks the open editor's audio-file paths; missingFilePaths follows for those paths. */
  async checkEditorFiles(): Promise<void> {
    const paths = [
      ...new Set(
        this.#editorNodes()
          .filter((n) => n.type === 'audioFile' && typeof n.data?.filePath === 'string' && n.data.filePath)
          .map((n) => n.data!.filePath as string),
      ),
    ];
    if (paths.length === 0) return;
    const exists = await Promise.all(paths.map((p) => IpcApi.pathExists(p).catch(() => true)));
    const missing = new Set(this.missingFilePaths);
    paths.forEach((p, i) => (exists[i] ? missing.delete(p) : missing.add(p)));
    const same = missing.size === this.missingFilePaths.size && [...missing].every((p) => this.missingFilePaths.has(p));
    if (!same) this.missingFilePaths = missing;
  }

  setNodeError(nodeId: string, message: string): void {
    this.nodeErrors = { ...this.nodeErrors, [nodeId]: labelledText(message, this.#editorNodes()) };
  }

  async refreshInputDevices(): Promise<void> {
    const list = await IpcApi.listInputDevices();
    // An unchanged list keeps its identity, so nothing that reads it redraws.
    if (!sameDevices(this.inputDevices, list)) this.inputDevices = list;
  }

  async refreshOutputDevices(): Promise<void> {
    const list = await IpcApi.listOutputDevices();
    if (!sameDevices(this.outputDevices, list)) this.outputDevices = list;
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
    this.nodeErrors = {};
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
    this.chooseFileMessage = errorMessage(failure);
    this.chooseFileNodeId = nodeId;
    this.pendingRetryPipelineId = null;
  }

  /**
   * Shows a failure as an error notification. A core text that names nodes of the open editor
   * tells them by their labels, is kept on those nodes, and the first of them is selected.
   */
  reportError(error: unknown): void {
    const text = errorMessage(error);
    const nodes = this.#editorNodes();
    const named = namedNodes(text, nodes);
    const shown = labelledText(text, nodes);
    if (named.length > 0) {
      const errors = { ...this.nodeErrors };
      for (const n of named) errors[n.id] = shown;
      this.nodeErrors = errors;
      this.#pipelines.editorActions?.showNode?.(named[0].id);
    }
    showError(shown);
    // A refused start may be about a file that went away since the last check.
    void this.checkEditorFiles();
  }

  #editorNodes(): NamedNode[] {
    const actions = this.#pipelines.editorActions;
    if (!actions?.getSnapshot) return [];
    return actions.getSnapshot().nodes.map((n) => ({ id: n.id, type: n.kind, data: n.data }));
  }

  #onState(state: EngineState): void {
    if (state.kind === 'started') {
      this.nodeErrors = {};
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
      this.chooseFileMessage = errorMessage(error);
      this.chooseFileNodeId = nodeId;
      this.pendingRetryPipelineId = pipelineId;
      return true;
    }
    const node = graph.nodes.find((n) => n.id === nodeId);
    if (!node) return true;
    const extension = recordingExtension(node.data);
    const reason = chooseFileReason(errorMessage(error));
    // The reason stands beside the dialog while it is open.
    const notice = reason ? toasts.show('blank', chooseFileNotice(reason), { duration: Infinity }) : null;
    let path: string | null;
    try {
      path = await ShellApi.saveDialog({
        title: 'Save recording',
        filters: [{ name: extension.toUpperCase(), extensions: [extension] }],
      });
    } catch {
      // Without a dialog the start's own refusal is what the caller must hear.
      throw error;
    } finally {
      if (notice !== null) toasts.dismiss(notice);
    }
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

  // A tick still running when the next is due: the next is skipped, never run beside it.
  #ticking = false;

  async #tick(): Promise<void> {
    if (this.#ticking) return;
    this.#ticking = true;
    try {
      await this.#reconnectOnce();
    } finally {
      this.#ticking = false;
    }
  }

  async #reconnectOnce(): Promise<void> {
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

/** What the user is told when a recording's file must be chosen again, and why. */
export function chooseFileNotice(reason: string): string {
  return `Choose where to save the recording: ${reason}`;
}

function sameDevices(a: readonly DeviceInfo[], b: readonly DeviceInfo[]): boolean {
  return a.length === b.length && a.every((d, i) => d.id === b[i].id && d.name === b[i].name && d.kind === b[i].kind);
}

/** A graph as the core receives it: only the nodes and edges. */
function engineGraph(graph: Graph): EngineGraph {
  return { nodes: graph.nodes, edges: graph.edges };
}

export const audioEngine = new AudioEngineStore();
