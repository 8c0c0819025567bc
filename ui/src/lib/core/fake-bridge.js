// A stand-in for the shell's bridge: records every call, answers from per-command handlers and
// delivers events to listeners in the same envelope as the shell ({event, id, payload}).

export function createFakeBridge(handlers = {}) {
  const calls = [];
  const listeners = new Map();
  let nextId = 1;
  return {
    calls,
    handlers,
    async invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (!handler) throw `Command ${cmd} not found`;
      return handler(args);
    },
    listen(event, handler) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return id;
    },
    unlisten(event, id) {
      listeners.get(event)?.delete(id);
    },
    emit(event, payload) {
      for (const [id, fn] of [...(listeners.get(event) ?? [])]) fn({ event, id, payload });
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
  };
}
