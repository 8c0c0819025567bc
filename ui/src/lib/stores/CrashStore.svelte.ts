// The crash shown to the user: the core's panics, the records an earlier run left, and the
// page's uncaught errors. A newer report replaces the one shown.

import { REPOSITORY_URL } from '$lib/config';
import { onPanic, ShellApi, takeCrashReports } from '$lib/core/ipc';
import { osLine, systemInfo, type SystemInfo } from './SystemInfo';

export type CrashSource = 'corePanic' | 'pageError' | 'unhandledRejection';

export interface CrashReport {
  source: CrashSource;
  message: string;
  stack?: string;
  thread?: string;
  at: number;
  previousRun: boolean;
}

export class CrashStore {
  current = $state<CrashReport | null>(null);

  report(report: CrashReport): void {
    this.current = report;
  }

  dismiss(): void {
    this.current = null;
  }
}

export const crashStore = new CrashStore();

const FENCE = '```';

/** The report as the text of an issue: diagnostic lines, message, stack and the questions to answer. */
export function crashReportText(report: CrashReport, info: SystemInfo | undefined = systemInfo(), userAgent = navigator.userAgent): string {
  const lines = [
    '## Diagnostic info',
    `- **App:** Tavrin ${info?.appVersion ?? '?'} (corvane ${info?.corvaneVersion ?? '?'})`,
    `- **OS:** ${info ? osLine(info) : userAgent}`,
    `- **Source:** ${report.source}${report.thread ? ` (thread: ${report.thread})` : ''}`,
    `- **Time:** ${new Date(report.at).toISOString()}`,
    '',
    '**Message:**',
    FENCE,
    report.message,
    FENCE,
  ];
  if (report.stack) lines.push('', '**Stack:**', FENCE, report.stack, FENCE);
  lines.push(
    '',
    '## Steps to reproduce',
    '<!-- What were you doing when this happened? Be specific. -->',
    '1. ',
    '2. ',
    '3. ',
    '',
    '## Expected behavior',
    '<!-- What did you expect to happen? -->',
    '',
    '## Additional context',
    '<!-- Screenshots, logs, related issues, anything else useful. -->',
    '',
  );
  return lines.join('\n');
}

export function crashReportTitle(report: CrashReport): string {
  return `[crash] ${report.message.split('\n')[0].slice(0, 80)}`;
}

export function crashReportLink(report: CrashReport, info?: SystemInfo, userAgent?: string): string {
  const title = encodeURIComponent(crashReportTitle(report));
  const body = encodeURIComponent(crashReportText(report, info ?? systemInfo(), userAgent ?? navigator.userAgent));
  return `${REPOSITORY_URL}/issues/new?template=crash.yml&title=${title}&body=${body}`;
}

export function openCrashReport(report: CrashReport): void {
  ShellApi.openUrl(crashReportLink(report)).catch(() => {});
}

const describe = (value: unknown): string => {
  if (value instanceof Error) return value.message;
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
};

let capturing = false;

/** Feeds the store from every source, once per page; never throws. */
export async function startCrashCapture(store: CrashStore = crashStore, now: () => number = Date.now): Promise<void> {
  if (capturing) return;
  capturing = true;
  try {
    await onPanic((p) =>
      store.report({
        source: 'corePanic',
        message: p.message,
        stack: p.backtrace || undefined,
        thread: p.thread || undefined,
        at: now(),
        previousRun: false,
      }),
    );
    takeCrashReports().then(
      (records) => {
        for (const r of records ?? []) {
          store.report({
            source: 'corePanic',
            message: r.message,
            stack: r.backtrace || undefined,
            thread: r.thread || undefined,
            at: r.ts ?? now(),
            previousRun: true,
          });
        }
      },
      () => {},
    );
    window.addEventListener('error', (event) => {
      const error = event.error;
      store.report({
        source: 'pageError',
        message: event.message || String(error),
        stack: error instanceof Error ? error.stack : undefined,
        at: now(),
        previousRun: false,
      });
    });
    window.addEventListener('unhandledrejection', (event) => {
      const reason = event.reason;
      store.report({
        source: 'unhandledRejection',
        message: describe(reason),
        stack: reason instanceof Error ? reason.stack : undefined,
        at: now(),
        previousRun: false,
      });
    });
  } catch {
    // the page goes on without crash reports
  }
}
