// The logs overlay: the core's log ring beside the page's own console output.

import { clearLogs, getLogs } from '$lib/core/ipc';

export interface LogLine {
  at: number;
  level: string;
  target: string;
  message: string;
}

export const PAGE_LINE_LIMIT = 2000;

const LEVELS = { debug: 'DEBUG', log: 'INFO', info: 'INFO', warn: 'WARN', error: 'ERROR' } as const;

/** One console argument as text. */
function argumentText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

export class LogOverlayStore {
  open = $state(false);
  // Lines are never changed in place: raw state spares a proxy per line.
  core = $state.raw<LogLine[]>([]);
  page = $state.raw<LogLine[]>([]);
  entries = $derived(
    [...this.core.map((l) => ({ ...l, at: Number(l.at) })), ...this.page].sort((a, b) => a.at - b.at),
  );
  #installed = false;
  #pending: LogLine[] = [];

  /** Wraps the console so its output also becomes page lines; a second call does nothing. */
  installConsoleCapture(target: Console = console, now: () => number = Date.now): void {
    if (this.#installed) return;
    this.#installed = true;
    for (const [method, level] of Object.entries(LEVELS) as [keyof typeof LEVELS, string][]) {
      const original = target[method].bind(target);
      target[method] = (...args: unknown[]) => {
        original(...args);
        const line = { at: now(), level, target: 'webview', message: args.map(argumentText).join(' ') };
        // In a later task: logging from inside the store's own updates never re-enters it.
        if (this.#pending.push(line) === 1) setTimeout(() => this.#flush(), 0);
      };
    }
  }

  async refreshCore(): Promise<void> {
    try {
      this.core = (await getLogs()).map((l) => ({ ...l, at: typeof l.at === 'number' ? l.at : Date.parse(l.at) }));
    } catch {
      // the overlay keeps the last copy
    }
  }

  async clear(): Promise<void> {
    this.core = [];
    this.page = [];
    await clearLogs().catch(() => {});
  }

  #flush(): void {
    const next = [...this.page, ...this.#pending];
    this.#pending = [];
    this.page = next.length > PAGE_LINE_LIMIT ? next.slice(next.length - PAGE_LINE_LIMIT) : next;
  }
}

export const logOverlay = new LogOverlayStore();

/** The lines the overlay shows for a level ("ALL" for every one) and a filter text. */
export function filterLines(lines: LogLine[], level: string, filter: string): LogLine[] {
  const text = filter.trim().toLowerCase();
  return lines.filter(
    (l) =>
      (level === 'ALL' || l.level.toUpperCase() === level) &&
      (!text || `${l.target} ${l.message}`.toLowerCase().includes(text)),
  );
}

const time = (at: number) => new Date(at).toLocaleTimeString('en-GB', { hour12: false });

export function copyText(lines: LogLine[]): string {
  return lines.map((l) => `${time(l.at)} ${l.level.padEnd(5)} [${l.target}] ${l.message}`).join('\n');
}

export function timeOfDay(at: number): string {
  return time(at);
}

/** The message cut into plain pieces and key pieces ("name=" at the start or after white space). */
export function emphasise(message: string): { text: string; key: boolean }[] {
  const pieces: { text: string; key: boolean }[] = [];
  const pattern = /(^|\s)([A-Za-z_][A-Za-z0-9_.]*)=/g;
  let last = 0;
  for (const match of message.matchAll(pattern)) {
    const start = match.index! + match[1].length;
    if (start > last) pieces.push({ text: message.slice(last, start), key: false });
    pieces.push({ text: match[2], key: true });
    last = start + match[2].length;
  }
  if (last < message.length) pieces.push({ text: message.slice(last), key: false });
  return pieces;
}
