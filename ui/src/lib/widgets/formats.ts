// Time labels of the pipeline list, the editor and the run timer.

const pad = (n: number) => String(n).padStart(2, '0');

/** "59s ago", "3m ago", "5h ago", and from a day on the local "month/day hh:mm". */
export function formatRelativeTime(time: number, now: number = Date.now()): string {
  const d = now - time;
  if (d < 60_000) return `${Math.max(0, Math.floor(d / 1000))}s ago`;
  if (d < 3_600_000) return `${Math.floor(d / 60_000)}m ago`;
  if (d < 86_400_000) return `${Math.floor(d / 3_600_000)}h ago`;
  const date = new Date(time);
  return `${date.getMonth() + 1}/${date.getDate()} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

/** Whole seconds as "m:ss", or "h:mm:ss" from one hour on. */
export function formatRunTime(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${pad(m)}:${pad(s % 60)}` : `${m}:${pad(s % 60)}`;
}

/** Whole seconds since `startedAt`, 0 when nothing runs. */
export function elapsedSeconds(startedAt: number | null, now: number = Date.now()): number {
  return startedAt === null ? 0 : Math.max(0, Math.floor((now - startedAt) / 1000));
}
