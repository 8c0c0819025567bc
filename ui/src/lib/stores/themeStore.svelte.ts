// The colour theme: "light" only when the stored text is exactly "light", otherwise dark. Every
// value it takes, the first included, is stored under "theme" and applied to the page at once,
// with transitions held off so nothing fades between the two.

import { browserStorage, type PreferenceStorage } from './localPreferences';

export type Theme = 'light' | 'dark';
export const THEME_KEY = 'theme';

const NO_TRANSITIONS =
  '*,*::before,*::after{-webkit-transition:none!important;-moz-transition:none!important;' +
  '-o-transition:none!important;-ms-transition:none!important;transition:none!important}';

export interface ThemeDocument {
  document: Document;
  getComputedStyle?: (element: Element) => CSSStyleDeclaration;
  requestAnimationFrame?: (callback: () => void) => unknown;
}

/** Puts the theme's class on the root element with transitions suppressed while it applies. */
export interface PendingTheme {
  timers: ReturnType<typeof setTimeout>[];
  style?: HTMLStyleElement;
}

export function applyTheme(theme: Theme, env: ThemeDocument, pending: PendingTheme) {
  // A newer switch cancels the older one's waits; its rule must not stay behind, or every later
  // transition of the page would stay off.
  for (const t of pending.timers ?? []) clearTimeout(t);
  pending.timers = [];
  pending.style?.remove();
  pending.style = undefined;
  const { document } = env;
  const style = document.createElement('style');
  style.appendChild(document.createTextNode(NO_TRANSITIONS));
  const setClass = () => document.documentElement.classList.toggle('dark', theme === 'dark');
  document.head.appendChild(style);
  if (env.getComputedStyle) {
    setClass();
    // Reading a computed value forces the browser to apply the rule before it goes again.
    void env.getComputedStyle(style).opacity;
    style.remove();
  } else if (env.requestAnimationFrame) {
    setClass();
    env.requestAnimationFrame(() => style.remove());
  } else {
    pending.style = style;
    pending.timers.push(
      setTimeout(() => {
        setClass();
        pending.timers.push(setTimeout(() => style.remove(), 120));
      }, 120),
    );
  }
}

export class ThemeStore {
  #value = $state<Theme>('dark');
  #storage: PreferenceStorage | null;
  #env: ThemeDocument | null;
  #pending: PendingTheme = { timers: [] };

  constructor(storage: PreferenceStorage | null = browserStorage(), env: ThemeDocument | null = browserTheme()) {
    this.#storage = storage;
    this.#env = env;
    let stored: string | null = null;
    try {
      stored = storage?.getItem(THEME_KEY) ?? null;
    } catch {
      stored = null;
    }
    this.value = stored === 'light' ? 'light' : 'dark';
  }

  get value(): Theme {
    return this.#value;
  }

  set value(theme: Theme) {
    this.#value = theme;
    try {
      this.#storage?.setItem(THEME_KEY, theme);
    } catch {
      // kept in memory only
    }
    if (this.#env) applyTheme(theme, this.#env, this.#pending);
  }

  toggle(): void {
    this.value = this.#value === 'dark' ? 'light' : 'dark';
  }
}

function browserTheme(): ThemeDocument | null {
  if (typeof document === 'undefined') return null;
  return {
    document,
    getComputedStyle: typeof getComputedStyle === 'function' ? (e) => getComputedStyle(e) : undefined,
    requestAnimationFrame:
      typeof requestAnimationFrame === 'function' ? (cb) => requestAnimationFrame(cb) : undefined,
  };
}

export const themeStore = new ThemeStore();
