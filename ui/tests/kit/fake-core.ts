// A stand-in for the shell and the core behind window.__TAVRIN__, for Vitest and for the
// browser tests (bundled into the page by tests/kit/browser.ts). It records every call, answers
// per command from what a test scripted, keeps the shell's key-value store files in memory and
// delivers events the test emits in the shell's envelope ({event, id, payload}).
// Answers keep the real shapes: "plugin:store|get" gives [value, present].

import type { Bridge } from '../../src/lib/core/shell';

export type Handler = (args: Record<string, any>) => unknown;

export interface FakeCoreOptions {
  /** Per command: a handler, or a value answered as is. */
  answers?: Record<string, Handler | { value: unknown } | { error: unknown }>;
  /** Store files by path, each a record of key to JSON value. */
  stores?: Record<string, Record<string, unknown>>;
}

export interface Call {
  cmd: string;
  args: Record<string, any>;
}

const clone = <T>(value: T): T => (value === undefined ? value : JSON.parse(JSON.stringify(value)));

export function createFakeCore(options: FakeCoreOptions = {}) {
  const calls: Call[] = [];
  const handlers = new Map<string, Handler>();
  const listeners = new Map<string, Map<number, (e: { event: string; id: number; payload: unknown }) => void>>();
  const files = new Map<string, Map<string, unknown>>();
  const saved = new Map<string, Record<string, unknown>>();
  const rids = new Map<number, string>();
  let nextId = 1;
  let nextRid = 1;

  for (const [path, content] of Object.entries(options.stores ?? {})) {
    files.set(path, new Map(Object.entries(clone(content))));
    saved.set(path, clone(content));
  }

  const file = (rid: unknown) => {
    const path = rids.get(Number(rid));
    if (path === undefined) throw `resource id ${rid} is invalid`;
    return { path, map: files.get(path)! };
  };
  const store: Record<string, Handler> = {
    load: ({ path }) => {
      if (!files.has(path)) {
        files.set(path, new Map(Object.entries(clone(saved.get(path) ?? {}))));
      }
      const rid = nextRid++;
      rids.set(rid, path);
      return rid;
    },
    get: ({ rid, key }) => {
      const { map } = file(rid);
      return map.has(key) ? [clone(map.get(key)), true] : [null, false];
    },
    set: ({ rid, key, value }) => {
      file(rid).map.set(key, clone(value));
      return null;
    },
    has: ({ rid, key }) => file(rid).map.has(key),
    delete: ({ rid, key }) => file(rid).map.delete(key),
    clear: ({ rid }) => {
      file(rid).map.clear();
      return null;
    },
    reset: ({ rid }) => {
      file(rid).map.clear();
      return null;
    },
    keys: ({ rid }) => [...file(rid).map.keys()],
    values: ({ rid }) => [...file(rid).map.values()].map(clone),
    entries: ({ rid }) => [...file(rid).map.entries()].map(([k, v]) => [k, clone(v)]),
    length: ({ rid }) => file(rid).map.size,
    reload: ({ rid }) => {
      const { path, map } = file(rid);
      map.clear();
      for (const [k, v] of Object.entries(clone(saved.get(path) ?? {}))) map.set(k, v);
      return null;
    },
    save: ({ rid }) => {
      const { path, map } = file(rid);
      saved.set(path, clone(Object.fromEntries(map)));
      return null;
    },
  };
  for (const [name, fn] of Object.entries(store)) handlers.set(`plugin:store|${name}`, fn);

  const core = {
    calls,
    /** Scripts the answer of a command: a handler of the argument object (may throw or be async). */
    answer(cmd: string, handler: Handler) {
      handlers.set(cmd, handler);
    },
    /** Scripts a plain value as the answer. */
    reply(cmd: string, value: unknown) {
      handlers.set(cmd, () => clone(value));
    },
    /** Scripts a rejection with the core's error text. */
    fail(cmd: string, error: unknown) {
      handlers.set(cmd, () => {
        throw error;
      });
    },
    /** The calls of one command, in order. */
    callsOf(cmd: string) {
      return calls.filter((c) => c.cmd === cmd);
    },
    /** The last explicitly saved content of a store file. */
    savedFile(path: string): Record<string, unknown> {
      return clone(saved.get(path) ?? {});
    },
    /** The current, possibly unsaved, content of a store file. */
    liveFile(path: string): Record<string, unknown> {
      return clone(Object.fromEntries(files.get(path) ?? []));
    },
    emit(event: string, payload: unknown) {
      for (const [id, fn] of [...(listeners.get(event) ?? [])]) fn({ event, id, payload: clone(payload) });
    },
    listenerCount(event: string) {
      return listeners.get(event)?.size ?? 0;
    },
    /** The registrations of every event together. */
    totalListeners() {
      let n = 0;
      for (const forEvent of listeners.values()) n += forEvent.size;
      return n;
    },
    bridge: {
      async invoke(cmd: string, args: Record<string, unknown> = {}) {
        calls.push({ cmd, args: clone(args) });
        const handler = handlers.get(cmd);
        if (!handler) throw `Command ${cmd} not found`;
        return clone(await handler(clone(args)));
      },
      listen(event, handler) {
        const id = nextId++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event)!.set(id, handler);
        return id;
      },
      unlisten(event, id) {
        listeners.get(event)?.delete(id);
      },
    } satisfies Bridge,
  };

  for (const [cmd, answer] of Object.entries(options.answers ?? {})) {
    if (typeof answer === 'function') core.answer(cmd, answer);
    else if ('error' in answer) core.fail(cmd, answer.error);
    else core.reply(cmd, answer.value);
  }
  return core;
}

export type FakeCore = ReturnType<typeof createFakeCore>;

/** A sign-in start as the core answers it with no network: the authorizing status, the login
 *  error and the failed status are emitted, then the start is answered. */
export function failSignInOffline(core: FakeCore, error = 'The authorization server could not be reached.'): void {
  const authorizing = { phase: 'authorizing', teams: [], message: 'Finish signing in in your browser.' };
  core.answer('auth_begin_login', () => {
    core.emit('auth://status_changed', authorizing);
    core.emit('auth://login_error', error);
    core.emit('auth://status_changed', { phase: 'error', teams: [], message: error });
    return authorizing;
  });
}
