// Reading and writing the interface's records in the web view's local storage: read once, laid
// over the defaults field by field; written whole.

export type PreferenceStorage = Pick<Storage, 'getItem' | 'setItem'>;

export function browserStorage(): PreferenceStorage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** The stored record over `defaults`: only the known fields, any stored type kept as stored. */
export function readRecord<T extends object>(storage: PreferenceStorage | null, key: string, defaults: T): T {
  const result = { ...defaults };
  let text: string | null = null;
  try {
    text = storage?.getItem(key) ?? null;
  } catch {
    return result;
  }
  if (text === null) return result;
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return result;
  }
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return result;
  for (const field of Object.keys(defaults) as (keyof T)[]) {
    if (Object.hasOwn(stored, field)) result[field] = (stored as T)[field];
  }
  return result;
}

export function writeRecord(storage: PreferenceStorage | null, key: string, value: unknown): void {
  try {
    storage?.setItem(key, JSON.stringify(value));
  } catch {
    // A full or unavailable storage loses the preference; the interface goes on with it in memory.
  }
}
