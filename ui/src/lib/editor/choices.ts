// List rules of the node form controls: which options a filter keeps, where the highlight
// moves, and where a segmented choice's highlight block sits.

export interface SelectOption<V = string> {
  value: V;
  label: string;
  subtitle?: string;
  badge?: string;
  /** Base64 PNG data, without the data-URL prefix. */
  icon?: string;
}

/** The options whose label, subtitle and badge, joined, contain the trimmed filter (any case). */
export function filterOptions<V>(options: readonly SelectOption<V>[], filter: string): SelectOption<V>[] {
  const needle = filter.trim().toLowerCase();
  if (!needle) return [...options];
  return options.filter((o) => [o.label, o.subtitle ?? '', o.badge ?? ''].join(' ').toLowerCase().includes(needle));
}

/** The highlight after a step through a list of `count` rows, clamped at both ends. */
export function moveHighlight(index: number, by: number, count: number): number {
  if (count <= 0) return -1;
  return Math.min(Math.max(index + by, 0), count - 1);
}

/** Grid cell of the selected option, or null when no option has the value. */
export function choiceCell<V>(options: readonly { value: V }[], value: V, columns: number): { column: number; row: number; rows: number } | null {
  const index = options.findIndex((o) => o.value === value);
  if (index < 0) return null;
  const cols = Math.max(1, columns);
  return { column: index % cols, row: Math.floor(index / cols), rows: Math.max(1, Math.ceil(options.length / cols)) };
}

/** The data URL of an option's icon. */
export const pngDataUrl = (base64: string) => `data:image/png;base64,${base64}`;
