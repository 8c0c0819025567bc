// Slider tables of the effect faces: one row per parameter.

export interface SliderSpec {
  label: string;
  key: string;
  min: number;
  max: number;
  step: number;
  defaultValue?: number;
  /** Shown while the stored record lacks the key (nothing is written until the slider moves). */
  absent?: number;
  ticks?: number[];
  unit?: string;
  format?: (v: number) => string;
  /** False for keys that reach the core only with the next reconcile. */
  live?: boolean;
}

export const percent = (v: number) => `${Math.round(v * 100)}%`;
export const ratioText = (v: number) => `${v.toFixed(1)}:1`;
