// What keeps an open editor's work: the 500 ms commit (save, snapshot, history) and the live
// update of the running pipeline 400 ms after the last change the engine can see.

import { contentKey, engineFingerprint, type CanvasEdge, type CanvasNode, type EditorDocument } from './graph';
import { EditHistory } from './history';

export const SAVE_DELAY_MS = 500;
export const SNAPSHOT_INTERVAL_MS = 30000;
export const LIVE_DELAY_MS = 400;

export interface SessionDeps {
  snapshot(): EditorDocument;
  save(doc: EditorDocument): Promise<unknown>;
  addSnapshot(doc: EditorDocument): Promise<unknown>;
  onCommit?: () => void;
  now?: () => number;
}

/** Autosave, snapshots and edit history of one open editor. */
export class EditorSession {
  readonly history: EditHistory;
  #deps: SessionDeps;
  #now: () => number;
  #saveTimer: ReturnType<typeof setTimeout> | null = null;
  #snapshotKey: string;
  #snapshotAt: number;
  #lastSave: Promise<unknown> = Promise.resolve();

  constructor(initial: EditorDocument, deps: SessionDeps) {
    this.#deps = deps;
    this.#now = deps.now ?? Date.now;
    this.history = new EditHistory(initial);
    this.#snapshotKey = contentKey(initial);
    this.#snapshotAt = this.#now() - SNAPSHOT_INTERVAL_MS - 1;
  }

  /** Whether the document differs from the last recorded state: an edit still in its quiet period. */
  get unrecorded(): boolean {
    return this.#saveTimer !== null && contentKey(this.#deps.snapshot()) !== this.history.currentKey;
  }

  /** Any change of the node or cable lists, selection included. */
  changed(): void {
    if (this.#saveTimer) clearTimeout(this.#saveTimer);
    this.#saveTimer = setTimeout(() => this.#commit(), SAVE_DELAY_MS);
  }

  flush(): void {
    if (!this.#saveTimer) return;
    this.#commit();
  }

  /** Flushes, then waits until the last save is stored; rejects when that save failed. */
  async flushed(): Promise<void> {
    this.flush();
    await this.#lastSave;
  }

  /** Leaving: a pending commit is written. */
  dispose(): void {
    this.flush();
  }

  #commit(): void {
    if (this.#saveTimer) clearTimeout(this.#saveTimer);
    this.#saveTimer = null;
    const doc = this.#deps.snapshot();
    // Not handled here: the frame's report of unhandled failures shows a failed write.
    this.#lastSave = this.#deps.save(doc);
    const key = contentKey(doc);
    const at = this.#now();
    if (key !== this.#snapshotKey && at - this.#snapshotAt >= SNAPSHOT_INTERVAL_MS) {
      void this.#deps.addSnapshot(doc).then(() => {
        this.#snapshotKey = key;
        this.#snapshotAt = at;
      });
    }
    this.history.record(doc);
    this.#deps.onCommit?.();
  }
}

export interface LiveDeps {
  /** Whether an edit of this editor may reach the engine now. */
  mayUpdate(): boolean;
  send(graph: { nodes: CanvasNode[]; edges: CanvasEdge[] }): Promise<void>;
  reportError(error: unknown): void;
}

/** Sends the graph to the running pipeline once the engine-visible edits pause. */
export class LiveUpdater {
  #deps: LiveDeps;
  #last: string;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #latest: { nodes: CanvasNode[]; edges: CanvasEdge[] } | null = null;

  constructor(nodes: readonly CanvasNode[], edges: readonly CanvasEdge[], deps: LiveDeps) {
    this.#deps = deps;
    this.#last = engineFingerprint(nodes, edges);
  }

  changed(nodes: CanvasNode[], edges: CanvasEdge[]): void {
    const fp = engineFingerprint(nodes, edges);
    if (fp === this.#last) return;
    this.#last = fp;
    if (!this.#deps.mayUpdate()) return;
    this.#latest = { nodes, edges };
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      const graph = this.#latest!;
      this.#latest = null;
      // A run that ended, or moved to another pipeline, during the wait gets nothing.
      if (!this.#deps.mayUpdate()) return;
      this.#deps.send(graph).catch((e) => this.#deps.reportError(e));
    }, LIVE_DELAY_MS);
  }

  cancel(): void {
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = null;
    this.#latest = null;
  }
}

const CAPTURE_KINDS = new Set(['microphone', 'systemAudio', 'appAudio']);

/** Stops a pipeline that only plays files once every player has reported stopped. */
export class AutoStop {
  #stopped = new Map<string, boolean>();

  /** True when the pipeline is to be stopped now. */
  progress(running: boolean, event: { nodeId?: unknown; stopped?: unknown }, kinds: readonly { id: string; type: string }[]): boolean {
    if (!running) {
      this.#stopped.clear();
      return false;
    }
    if (typeof event.nodeId !== 'string') return false;
    const stopped = event.stopped === true;
    this.#stopped.set(event.nodeId, stopped);
    if (!stopped) return false;
    if (kinds.some((n) => CAPTURE_KINDS.has(n.type))) return false;
    const players = kinds.filter((n) => n.type === 'audioFile');
    return players.length > 0 && players.every((n) => this.#stopped.get(n.id) === true);
  }

  reset(): void {
    this.#stopped.clear();
  }
}
