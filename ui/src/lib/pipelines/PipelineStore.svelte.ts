// The interface-wide list of the current workspace's pipelines and the open editor's shared
// state. Loads and refreshes are numbered; an answer that arrives after a newer load or refresh
// began, or after the scope changed, is dropped.

import { settingsStore } from '$lib/stores/SettingsStore.svelte';
import {
  isNewerVersion,
  LOCAL_SCOPE,
  sameScope,
  toScope,
  type PipelineDocument,
  type PipelineScope,
  type PipelineSnapshot,
} from './PipelineDocument';
import { PipelineRepository } from './PipelineRepository';

export const SCOPE_REQUIRED_MESSAGE = 'A valid organization and team are required.';

/** What the open graph editor lends to the rest of the interface. */
export interface EditorActions {
  addNode(kind: string): void;
  addNodeWithData(kind: string, data: Record<string, unknown>): void;
  getSnapshot(): PipelineDocument;
  revertToSnapshot(snapshot: PipelineSnapshot): void;
  undo(): void;
  redo(): void;
  copySelection(): void;
  paste(): void;
  selectAll(): void;
  /** Selects only this node and brings it into view. */
  showNode?(id: string): void;
  canUndo(): boolean;
  canRedo(): boolean;
  /** Writes a save still waiting for its quiet period; resolves once it is stored. */
  flush(): Promise<void>;
}

export class PipelineStore {
  pipelines = $state<PipelineDocument[]>([]);
  scope = $state<PipelineScope>({ ...LOCAL_SCOPE });
  initialized = $state(false);
  switching = $state(false);
  editorActions = $state<EditorActions | null>(null);
  clipboard = $state<unknown>(null);
  lastSavedAt = $state(0);
  /** Counter of loads and refreshes; not reactive. */
  generation = 0;

  readonly repository: PipelineRepository;
  #now: () => number;
  #initializing: Promise<void> | null = null;

  constructor(repository = new PipelineRepository({ maxSnapshots: () => settingsStore.maxSnapshots }), now = Date.now) {
    this.repository = repository;
    this.#now = now;
  }

  emptyPipeline(id: string, name: string): PipelineDocument {
    return this.repository.emptyPipeline(id, name);
  }

  isNewerVersion(document: { version?: unknown }): boolean {
    return isNewerVersion(document);
  }

  /** The first call loads `scope`, or the last scope; later calls only switch to a given scope. */
  async init(scope?: PipelineScope): Promise<void> {
    if (this.initialized || this.#initializing) {
      if (scope) await this.switchScope(scope);
      else await this.#initializing;
      return;
    }
    this.#initializing = (async () => {
      if (scope) return this.#load(scope);
      const generation = this.generation;
      const last = await this.repository.getLastScope();
      if (this.generation !== generation) return;
      await this.#load(last);
    })();
    try {
      await this.#initializing;
    } finally {
      this.#initializing = null;
    }
  }

  async switchScope(value: unknown): Promise<void> {
    const scope = toScope(value);
    if (!scope) throw new Error(SCOPE_REQUIRED_MESSAGE);
    if (this.initialized && sameScope(scope, this.scope)) {
      if (!this.switching) await this.refresh();
      return;
    }
    await this.#load(scope);
  }

  async refresh(): Promise<void> {
    if (!this.initialized) {
      await this.init();
      return;
    }
    if (this.switching) return;
    const generation = ++this.generation;
    const scope = this.scope;
    const list = await this.repository.list(scope);
    if (this.#current(generation, scope)) this.pipelines = list;
  }

  async get(id: string): Promise<PipelineDocument | null> {
    const { generation, scope } = await this.#begin();
    const document = await this.repository.get(scope, id);
    return this.#current(generation, scope) ? document : null;
  }

  async save(document: PipelineDocument): Promise<void> {
    const { generation, scope } = await this.#begin();
    await this.repository.save(scope, document);
    if (!this.#current(generation, scope)) return;
    this.lastSavedAt = this.#now();
    await this.refresh();
  }

  async remove(id: string): Promise<void> {
    const { generation, scope } = await this.#begin();
    await this.repository.remove(scope, id);
    if (this.#current(generation, scope)) await this.refresh();
  }

  async listSnapshots(id: string): Promise<PipelineSnapshot[]> {
    const { generation, scope } = await this.#begin();
    const list = await this.repository.listSnapshots(scope, id);
    return this.#current(generation, scope) ? list : [];
  }

  async addSnapshot(document: PipelineDocument): Promise<void> {
    const { scope } = await this.#begin();
    await this.repository.addSnapshot(scope, document);
  }

  getActivePipelineId(): Promise<string | null> {
    return this.repository.getActivePipelineId(this.scope);
  }

  setActivePipelineId(id: string | null): Promise<void> {
    return this.repository.setActivePipelineId(this.scope, id);
  }

  async #begin(): Promise<{ generation: number; scope: PipelineScope }> {
    if (!this.initialized) await this.init();
    return { generation: this.generation, scope: this.scope };
  }

  #current(generation: number, scope: PipelineScope): boolean {
    return this.generation === generation && sameScope(this.scope, scope);
  }

  async #load(scope: PipelineScope): Promise<void> {
    const generation = ++this.generation;
    this.switching = true;
    this.initialized = true;
    this.scope = scope;
    this.pipelines = [];
    this.editorActions = null;
    this.lastSavedAt = 0;
    const stale = () => this.generation !== generation || !sameScope(this.scope, scope);
    try {
      const adopted = await this.repository.adoptLocalPipelines(scope);
      if (stale()) return;
      await this.repository.finalizeLocalAdoption(scope, adopted);
      if (stale()) return;
      await this.repository.setLastScope(scope);
      const list = await this.repository.list(scope);
      if (stale()) return;
      this.pipelines = list;
    } finally {
      if (this.generation === generation) this.switching = false;
    }
  }
}

export const pipelineStore = new PipelineStore();
