// The page side of the desktop shell: one call and one subscription primitive over the bridge
// that the shell injects as window.__TAVRIN__. Everything else in the interface goes through
// ipc.ts. Tests put a fake bridge in its place with setBridge().

import type { ArgsOf, CommandName, CoreEvents, EventName, ResultOf } from './commands';

/** What the shell places in the page; events arrive in the envelope {event, id, payload}. */
export interface Bridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (envelope: { event: string; id: number; payload: unknown }) => void): number | Promise<number>;
  unlisten(event: string, id: number): void;
}

declare global {
  interface Window {
    __TAVRIN__?: Bridge;
  }
}

let override: Bridge | null = null;

/** Replaces the shell's bridge (null restores it). */
export function setBridge(bridge: Bridge | null): void {
  override = bridge;
}

/** The bridge set with setBridge, or null while the shell's own is in use. */
export function bridgeOverride(): Bridge | null {
  return override;
}

function bridge(): Bridge {
  const b = override ?? (typeof window !== 'undefined' ? window.__TAVRIN__ : undefined);
  if (!b) throw new Error('the desktop shell bridge is not available');
  return b;
}

/**
 * Calls a command of the core or of a shell plugin. The promise settles as the shell answers:
 * the command's JSON result, or a rejection with the core's error text.
 */
export function invoke<C extends CommandName>(cmd: C, ...args: keyof ArgsOf<C> extends never ? [] : [ArgsOf<C>]): Promise<ResultOf<C>> {
  try {
    return bridge().invoke(cmd, (args[0] ?? {}) as Record<string, unknown>) as Promise<ResultOf<C>>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export type Unlisten = () => void;

/**
 * Registers `handler` for the event `name`, for any window target. The handler gets the
 * payload only. Resolves to the function that removes the registration.
 */
export async function listen<E extends EventName>(name: E, handler: (payload: CoreEvents[E]) => void): Promise<Unlisten> {
  const b = bridge();
  const id = await b.listen(name, (event) => handler(event.payload as CoreEvents[E]));
  let done = false;
  return () => {
    if (done) return;
    done = true;
    b.unlisten(name, id);
  };
}

declare global {
  interface Window {
    __TAVRIN_OS__?: { platform?: string; version?: string; arch?: string };
  }
}

/** The operating-system family the shell places in the page ("linux", "windows", …); "" when unavailable. */
export function platformWord(): string {
  try {
    const word = window.__TAVRIN_OS__?.platform;
    return typeof word === 'string' ? word : '';
  } catch {
    return '';
  }
}

/** Platforms where the window draws its own buttons and the frame handles undo and redo. */
export function drawsWindowButtons(word: string = platformWord()): boolean {
  return word === 'linux' || word === 'windows';
}

export interface ShellChannel {
  /** The argument value that names the channel to the shell. */
  readonly wire: string;
  close(): void;
}

let nextChannel = 1;

/**
 * A channel for a shell plugin's messages (a global shortcut's presses): the plugin gets the
 * text "__CHANNEL__:" + an event name and sends each message to the page as that event.
 */
export async function openChannel<T>(onMessage: (message: T) => void): Promise<ShellChannel> {
  const b = bridge();
  const event = `shell://channel/${nextChannel++}`;
  const id = await b.listen(event, (e) => onMessage(e.payload as T));
  let open = true;
  return {
    wire: `__CHANNEL__:${event}`,
    close() {
      if (!open) return;
      open = false;
      b.unlisten(event, id);
    },
  };
}
