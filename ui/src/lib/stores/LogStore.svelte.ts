// The interface's own activity log: short records from the stores and the frame, newest first,
// kept only in memory while the interface stays loaded.

export type LogLevel = 'info' | 'warning' | 'error';
export type LogScope = 'app' | 'audio' | 'authentication' | 'workspace' | 'updates' | 'debug';

export interface LogEntry {
  id: string;
  at: number;
  level: LogLevel;
  scope: LogScope;
  message: string;
}

export const LOG_LIMIT = 200;

export class LogStore {
  entries = $state<LogEntry[]>([]);
  #sequence = 0;
  #now: () => number;

  constructor(now: () => number = Date.now) {
    this.#now = now;
  }

  record(level: LogLevel, scope: LogScope, message: string): LogEntry {
    const at = this.#now();
    const entry = { id: `${at}-${++this.#sequence}`, at, level, scope, message };
    this.entries = [entry, ...this.entries.slice(0, LOG_LIMIT - 1)];
    return entry;
  }

  clear(): void {
    this.entries = [];
  }
}

export const logStore = new LogStore();
