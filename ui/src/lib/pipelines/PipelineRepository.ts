// Every read and write of "pipelines.json": one promise chain, so that no two accesses from
// this interface interleave; a failure goes to its own caller and the chain goes on.

import { ShellApi, type ShellStore } from '$lib/core/ipc';
import {
  CURRENT_VERSION,
  isLocalScope,
  isNewerVersion,
  isPipelineDocument,
  LOCAL_SCOPE,
  readPipelineDocument,
  removeDanglingEdges,
  sameScope,
  toScope,
  type PipelineDocument,
  type PipelineScope,
  type PipelineSnapshot,
} from './PipelineDocument';

export const PIPELINES_FILE = 'pipelines.json';
export const OWNERSHIP_MESSAGE = 'This pipeline belongs to a different organization or team.';
export const NOT_FOUND_MESSAGE = 'Pipeline not found.';

const key = {
  pipeline: (id: string) => `pipeline:${id}`,
  snapshots: (id: string) => `snapshots:${id}`,
  scope: (id: string) => `pipelineScope:${id}`,
  adoption: (id: string) => `pipelineLocalAdoption:${id}`,
  lastScope: 'lastPipelineScope',
  active: 'activePipelineId',
};

type Ownership = 'owned' | 'foreign' | 'claimed';

export interface RepositoryOptions {
  /** Opens the store file; the shell's store plugin by default. */
  open?: () => Promise<ShellStore>;
  now?: () => number;
  /** Snapshots kept per pipeline (the workspace setting). */
  maxSnapshots?: () => number;
}

export class PipelineRepository {
  #open: () => Promise<ShellStore>;
  #file: Promise<ShellStore> | null = null;
  #chain: Promise<unknown> = Promise.resolve();
  #now: () => number;
  #maxSnapshots: () => number;

  constructor(options: RepositoryOptions = {}) {
    this.#open = options.open ?? (() => ShellApi.loadStore(PIPELINES_FILE));
    this.#now = options.now ?? Date.now;
    this.#maxSnapshots = options.maxSnapshots ?? (() => 20);
  }

  emptyPipeline(id: string, name: string): PipelineDocument {
    const now = this.#now();
    return { id, name, nodes: [], edges: [], createdAt: now, updatedAt: now, version: CURRENT_VERSION };
  }

  isNewerVersion(document: { version?: unknown }): boolean {
    return isNewerVersion(document);
  }

  getLastScope(): Promise<PipelineScope> {
    return this.#queue(async (file) => toScope(await file.get(key.lastScope)) ?? { ...LOCAL_SCOPE });
  }

  setLastScope(scope: PipelineScope): Promise<void> {
    return this.#queue(async (file) => {
      await file.set(key.lastScope, scope);
      await file.save();
    });
  }

  getActivePipelineId(scope: PipelineScope): Promise<string | null> {
    return this.#queue(async (file) => {
      const value = (await file.get(key.active)) as { id?: unknown; scope?: unknown } | undefined;
      if (!value || typeof value !== 'object' || typeof value.id !== 'string') return null;
      return sameScope(toScope(value.scope), scope) ? value.id : null;
    });
  }

  setActivePipelineId(scope: PipelineScope, id: string | null): Promise<void> {
    return this.#queue(async (file) => {
      if (id === null) await file.delete(key.active);
      else await file.set(key.active, { id, scope });
      await file.save();
    });
  }

  list(scope: PipelineScope): Promise<PipelineDocument[]> {
    return this.#queue(async (file) => {
      const entries = new Map(await file.entries());
      const documents: PipelineDocument[] = [];
      let claimed = false;
      for (const [k, value] of entries) {
        if (!k.startsWith('pipeline:')) continue;
        const id = k.slice('pipeline:'.length);
        const document = readPipelineDocument(value);
        if (!document) continue;
        const owner = toScope(entries.get(key.scope(id)));
        if (owner === null) {
          await file.set(key.scope(id), scope);
          claimed = true;
        } else if (!sameScope(owner, scope)) {
          continue;
        }
        documents.push(document);
      }
      if (claimed) await file.save();
      return documents.sort((a, b) => b.updatedAt - a.updatedAt);
    });
  }

  get(scope: PipelineScope, id: string): Promise<PipelineDocument | null> {
    return this.#queue(async (file) => {
      const document = readPipelineDocument(await file.get(key.pipeline(id)));
      if (!document) return null;
      const ownership = await this.#own(file, scope, id);
      if (ownership === 'claimed') await file.save();
      return ownership === 'foreign' ? null : document;
    });
  }

  save(scope: PipelineScope, document: PipelineDocument): Promise<void> {
    return this.#queue(async (file) => {
      if ((await this.#own(file, scope, document.id)) === 'foreign') throw new Error(OWNERSHIP_MESSAGE);
      await file.set(key.pipeline(document.id), { ...removeDanglingEdges(document), version: CURRENT_VERSION });
      await file.save();
    });
  }

  remove(scope: PipelineScope, id: string): Promise<void> {
    return this.#queue(async (file) => {
      if (!isPipelineDocument(await file.get(key.pipeline(id)))) return;
      if ((await this.#own(file, scope, id)) === 'foreign') throw new Error(OWNERSHIP_MESSAGE);
      for (const k of [key.pipeline(id), key.snapshots(id), key.scope(id), key.adoption(id)]) await file.delete(k);
      await file.save();
    });
  }

  listSnapshots(scope: PipelineScope, id: string): Promise<PipelineSnapshot[]> {
    return this.#queue(async (file) => {
      if (!isPipelineDocument(await file.get(key.pipeline(id)))) return [];
      const ownership = await this.#own(file, scope, id);
      if (ownership === 'claimed') await file.save();
      if (ownership === 'foreign') return [];
      const list = await file.get(key.snapshots(id));
      return Array.isArray(list) ? (list as PipelineSnapshot[]) : [];
    });
  }

  addSnapshot(scope: PipelineScope, document: PipelineDocument): Promise<void> {
    return this.#queue(async (file) => {
      if (!isPipelineDocument(await file.get(key.pipeline(document.id)))) throw new Error(NOT_FOUND_MESSAGE);
      if ((await this.#own(file, scope, document.id)) === 'foreign') throw new Error(OWNERSHIP_MESSAGE);
      const stored = await file.get(key.snapshots(document.id));
      const list = [...(Array.isArray(stored) ? stored : []), { takenAt: this.#now(), pipeline: document }];
      const keep = this.#maxSnapshots();
      await file.set(key.snapshots(document.id), list.length > keep ? list.slice(list.length - keep) : list);
      await file.save();
    });
  }

  /**
   * Moves every local or unscoped pipeline, and every one still marked from a move that was cut
   * short, into `scope`; returns the moved ids. The marker stays until finalizeLocalAdoption, so
   * an interrupted move is repeated by the next adoption into any workspace.
   */
  adoptLocalPipelines(scope: PipelineScope): Promise<string[]> {
    if (isLocalScope(scope)) return Promise.resolve([]);
    return this.#queue(async (file) => {
      const entries = await file.entries();
      const scopes = new Map<string, PipelineScope | null>();
      const marked = new Set<string>();
      const ids: string[] = [];
      for (const [k, value] of entries) {
        if (k.startsWith('pipelineScope:')) scopes.set(k.slice('pipelineScope:'.length), toScope(value));
        else if (k.startsWith('pipelineLocalAdoption:') && value === true) marked.add(k.slice('pipelineLocalAdoption:'.length));
      }
      const moved: string[] = [];
      for (const [k, value] of entries) {
        if (!k.startsWith('pipeline:') || !isPipelineDocument(value)) continue;
        ids.push(k.slice('pipeline:'.length));
      }
      for (const id of ids) {
        const owner = scopes.get(id) ?? null;
        if (owner === null || isLocalScope(owner) || marked.has(id)) {
          await file.set(key.scope(id), scope);
          await file.set(key.adoption(id), true);
          moved.push(id);
        }
      }
      if (moved.length > 0) await file.save();
      return moved;
    });
  }

  finalizeLocalAdoption(scope: PipelineScope, ids: string[]): Promise<void> {
    if (ids.length === 0) return Promise.resolve();
    return this.#queue(async (file) => {
      let deleted = false;
      for (const id of ids) {
        if (!sameScope(toScope(await file.get(key.scope(id))), scope)) continue;
        if (await file.delete(key.adoption(id))) deleted = true;
      }
      if (deleted) await file.save();
    });
  }

  async #own(file: ShellStore, scope: PipelineScope, id: string): Promise<Ownership> {
    const owner = toScope(await file.get(key.scope(id)));
    if (owner) return sameScope(owner, scope) ? 'owned' : 'foreign';
    await file.set(key.scope(id), scope);
    return 'claimed';
  }

  #queue<T>(operation: (file: ShellStore) => Promise<T>): Promise<T> {
    const result = this.#chain.then(() => this.#store()).then(operation);
    this.#chain = result.catch(() => {});
    return result;
  }

  #store(): Promise<ShellStore> {
    if (!this.#file) {
      // A failed open is tried again by the next operation.
      this.#file = this.#open().catch((e) => {
        this.#file = null;
        throw e;
      });
    }
    return this.#file;
  }
}
