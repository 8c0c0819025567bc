// The cable style of the graph canvas, kept under "flow:edge" in local storage.

import { browserStorage, readRecord, writeRecord, type PreferenceStorage } from './localPreferences';

export type EdgeShape = 'bezier' | 'smoothstep' | 'step' | 'straight';

export interface EdgeStyle {
  shape: EdgeShape;
  animated: boolean;
  pins: boolean;
}

export const EDGE_STYLE_KEY = 'flow:edge';
export const DEFAULT_EDGE_STYLE: Readonly<EdgeStyle> = Object.freeze({ shape: 'bezier', animated: true, pins: true });

export class EdgeStyleStore implements EdgeStyle {
  shape = $state<EdgeShape>(DEFAULT_EDGE_STYLE.shape);
  animated = $state(DEFAULT_EDGE_STYLE.animated);
  pins = $state(DEFAULT_EDGE_STYLE.pins);
  #storage: PreferenceStorage | null;

  constructor(storage: PreferenceStorage | null = browserStorage()) {
    this.#storage = storage;
    this.#assign(readRecord(storage, EDGE_STYLE_KEY, DEFAULT_EDGE_STYLE));
  }

  persist(): void {
    writeRecord(this.#storage, EDGE_STYLE_KEY, { shape: this.shape, animated: this.animated, pins: this.pins });
  }

  reset(): void {
    this.#assign(DEFAULT_EDGE_STYLE);
    this.persist();
  }

  #assign(values: EdgeStyle): void {
    this.shape = values.shape;
    this.animated = values.animated;
    this.pins = values.pins;
  }
}

export const edgeStyleStore = new EdgeStyleStore();
