// Notifications in the lower right corner of every page. Each stays for its duration (5000 ms
// unless it sets its own) while the pointer is not over the area; at most 20 are kept, the
// oldest going first.

export type ToastType = 'success' | 'error' | 'loading' | 'blank';

export interface Toast {
  id: number;
  type: ToastType;
  message: string;
  /** Milliseconds; Infinity keeps it until dismissed. */
  duration: number;
}

export const TOAST_DURATION = 5000;
export const TOAST_LIMIT = 20;

interface Countdown {
  remaining: number;
  startedAt: number;
  timer: ReturnType<typeof setTimeout> | null;
}

export class ToastStore {
  toasts = $state<Toast[]>([]);
  paused = $state(false);
  #nextId = 1;
  #countdowns = new Map<number, Countdown>();

  show(type: ToastType, message: string, options: { duration?: number } = {}): number {
    const toast: Toast = { id: this.#nextId++, type, message, duration: options.duration ?? TOAST_DURATION };
    const kept = [...this.toasts, toast];
    while (kept.length > TOAST_LIMIT) this.#forget(kept.shift()!.id);
    this.toasts = kept;
    this.#countdowns.set(toast.id, { remaining: toast.duration, startedAt: 0, timer: null });
    if (!this.paused) this.#run(toast.id);
    return toast.id;
  }

  error(message: string, options?: { duration?: number }): number {
    return this.show('error', message, options);
  }

  success(message: string, options?: { duration?: number }): number {
    return this.show('success', message, options);
  }

  dismiss(id: number): void {
    this.#forget(id);
    this.toasts = this.toasts.filter((t) => t.id !== id);
  }

  /** While the pointer is over the area no notification counts down. */
  pause(): void {
    if (this.paused) return;
    this.paused = true;
    const now = Date.now();
    for (const countdown of this.#countdowns.values()) {
      if (countdown.timer === null) continue;
      clearTimeout(countdown.timer);
      countdown.timer = null;
      countdown.remaining -= now - countdown.startedAt;
    }
  }

  resume(): void {
    if (!this.paused) return;
    this.paused = false;
    for (const id of this.#countdowns.keys()) this.#run(id);
  }

  #run(id: number): void {
    const countdown = this.#countdowns.get(id);
    if (!countdown || !Number.isFinite(countdown.remaining)) return;
    countdown.startedAt = Date.now();
    countdown.timer = setTimeout(() => this.dismiss(id), Math.max(0, countdown.remaining));
  }

  #forget(id: number): void {
    const countdown = this.#countdowns.get(id);
    if (countdown?.timer) clearTimeout(countdown.timer);
    this.#countdowns.delete(id);
  }
}

export const toasts = new ToastStore();

/** The error notification every store and view uses for a failure's message. */
export function showError(message: string): void {
  toasts.error(message);
}
