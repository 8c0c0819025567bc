// Value rules of the node sliders: text of a value, typed input, and key stepping.

export function sliderText(value: number, step: number, unit = '', format?: (v: number) => string): string {
  if (format) return format(value);
  return `${value.toFixed(step >= 1 ? 0 : 1)}${unit}`;
}

export const clamp = (v: number, min: number, max: number) => Math.min(Math.max(v, min), max);

/** The typed text as a value, clamped but not rounded to the step; null when not a number. */
export function typedValue(text: string, min: number, max: number): number | null {
  const n = Number(text.trim());
  return text.trim() === '' || Number.isNaN(n) ? null : clamp(n, min, max);
}

/** The value after a key on the range, or null for a key the slider does not take. */
export function keyStep(key: string, mods: { alt: boolean; shift: boolean }, value: number, min: number, max: number, step: number): number | null {
  const by = mods.alt ? step * 10 : mods.shift ? step * 0.1 : step;
  switch (key) {
    case 'ArrowLeft':
    case 'ArrowDown':
      return clamp(value - by, min, max);
    case 'ArrowRight':
    case 'ArrowUp':
      return clamp(value + by, min, max);
    case 'Home':
      return min;
    case 'End':
      return max;
    default:
      return null;
  }
}
