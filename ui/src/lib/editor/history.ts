// The in-memory edit history of one open editor: states differ by content key only.

import { contentKey, type EditorDocument } from './graph';

export const HISTORY_LIMIT = 50;

export class EditHistory {
  #entries: EditorDocument[];
  #keys: string[];
  #index = 0;

  constructor(initial: EditorDocument, readonly limit = HISTORY_LIMIT) {
    this.#entries = [initial];
    this.#keys = [contentKey(initial)];
  }

  get current(): EditorDocument {
    return this.#entries[this.#index];
  }

  /** Records the document as a new state unless its content equals the current one. */
  record(doc: EditorDocument): boolean {
    const key = contentKey(doc);
    if (key === this.#keys[this.#index]) return false;
    this.#entries.splice(this.#index + 1);
    this.#keys.splice(this.#index + 1);
    this.#entries.push(doc);
    this.#keys.push(key);
    const excess = this.#entries.length - this.limit;
    if (excess > 0) {
      this.#entries.splice(0, excess);
      this.#keys.splice(0, excess);
    }
    this.#index = this.#entries.length - 1;
    return true;
  }

  get currentKey(): string {
    return this.#keys[this.#index];
  }

  canUndo(): boolean {
    return this.#index > 0;
  }

  canRedo(): boolean {
    return this.#index < this.#entries.length - 1;
  }

  undo(): EditorDocument | null {
    if (!this.canUndo()) return null;
    return this.#entries[--this.#index];
  }

  redo(): EditorDocument | null {
    if (!this.canRedo()) return null;
    return this.#entries[++this.#index];
  }
}
