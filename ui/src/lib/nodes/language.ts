// Language tags of the text-to-speech events: one normal form for everything stored or compared.

import type { TtsEventOption } from '$lib/core/commands';

const NO_LANGUAGE = new Set(['auto', 'auto-detect', 'unknown', 'und']);

export function normalizeLanguageTag(tag: unknown): string | null {
  if (typeof tag !== 'string') return null;
  const t = tag.trim().replaceAll('_', '-').toLowerCase();
  if (t.length < 2 || t.length > 35 || NO_LANGUAGE.has(t)) return null;
  const [first, ...rest] = t.split('-');
  if (!/^[a-z]{2,3}$/.test(first)) return null;
  if (!rest.every((p) => /^[a-z0-9]{2,8}$/.test(p))) return null;
  return t;
}

export interface EventLanguage {
  code: string;
  label: string;
}

export function eventLanguages(events: readonly TtsEventOption[], eventId: string | null | undefined): EventLanguage[] {
  const event = events.find((e) => e.id === eventId);
  const seen = new Set<string>();
  const out: EventLanguage[] = [];
  for (const l of event?.languages ?? []) {
    const code = normalizeLanguageTag(l.code);
    if (code === null || seen.has(code)) continue;
    seen.add(code);
    out.push({ code, label: l.label });
  }
  return out;
}

export function defaultEventLanguage(events: readonly TtsEventOption[], eventId: string | null | undefined): string | null {
  const event = events.find((e) => e.id === eventId);
  if (!event) return null;
  const offered = eventLanguages(events, eventId).map((l) => l.code);
  const preferred = normalizeLanguageTag(event.defaultLanguage);
  if (preferred !== null && offered.includes(preferred)) return preferred;
  if (offered.includes('en')) return 'en';
  return offered[0] ?? null;
}

export function pickEventLanguage(events: readonly TtsEventOption[], eventId: string | null | undefined, language: unknown): string {
  const wanted = normalizeLanguageTag(language);
  if (wanted !== null && eventLanguages(events, eventId).some((l) => l.code === wanted)) return wanted;
  return defaultEventLanguage(events, eventId) ?? 'en';
}

/** What a signed-out or half-signed-in user is told before live audio can start; null when signed in. */
export function signInHint(status: { phase: string; user?: unknown; message?: string | null }): string | null {
  if (!status.user || status.phase === 'signed_out') return 'Sign in to start audio or connect to a live session.';
  switch (status.phase) {
    case 'authorizing':
      return 'Finish signing in in your browser.';
    case 'update_required':
      return status.message || 'Update Tavrin before starting live audio.';
    case 'error':
      return status.message || null;
    default:
      return null;
  }
}

export function eventOptionLabel(e: { name: string; isLive: boolean; ready: boolean }): string {
  if (!e.isLive) return `${e.name} (offline)`;
  if (!e.ready) return `${e.name} (unavailable)`;
  return e.name;
}
