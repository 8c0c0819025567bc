// The stack of modal dialogs the frame's host draws. Each open modal is above every earlier one
// (the z-index counter is never reset); Escape closes the top one when it may be closed; the
// page body is locked while any is open.

import { createId } from '@paralleldrive/cuid2';
import type { Component } from 'svelte';

export interface ModalParams {
  canClose?: boolean;
  description?: string;
  size?: 'sm' | 'md' | 'lg' | 'xl';
  [key: string]: unknown;
}

export interface OpenModal {
  id: string;
  title: string;
  // The content gets its params and its modalId.
  component: Component<any>;
  params: ModalParams & { canClose: boolean };
  zIndex: number;
}

export const FIRST_Z_INDEX = 100;

export class ModalManager {
  modals = $state<OpenModal[]>([]);
  #resolvers = new Map<string, (value: unknown) => void>();
  #nextZ = FIRST_Z_INDEX;
  #listening = false;
  #makeId: () => string;

  constructor(makeId: () => string = createId) {
    this.#makeId = makeId;
  }

  get isOpen(): boolean {
    return this.modals.length > 0;
  }

  open<T = unknown>(title: string, component: Component<any>, params: ModalParams = {}): Promise<T | undefined> {
    this.#listen();
    const id = this.#makeId();
    const modal: OpenModal = {
      id,
      title,
      component,
      params: { ...params, canClose: params.canClose !== false },
      zIndex: this.#nextZ++,
    };
    const settled = new Promise<T | undefined>((resolve) => this.#resolvers.set(id, resolve as (v: unknown) => void));
    this.modals = [...this.modals, modal];
    this.#lock();
    return settled;
  }

  close(id: string, value?: unknown): void {
    const resolve = this.#resolvers.get(id);
    this.#resolvers.delete(id);
    this.modals = this.modals.filter((m) => m.id !== id);
    resolve?.(value);
    this.#lock();
  }

  closeTop(value?: unknown): void {
    const top = this.modals.at(-1);
    if (top && top.params.canClose !== false) this.close(top.id, value);
  }

  closeAll(): void {
    for (const modal of [...this.modals]) this.close(modal.id);
  }

  #lock(): void {
    if (typeof document === 'undefined') return;
    document.body.classList.toggle('overflow-hidden', this.modals.length > 0);
  }

  #listen(): void {
    if (this.#listening || typeof window === 'undefined') return;
    this.#listening = true;
    window.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') this.closeTop();
    });
  }
}

export const modalManager = new ModalManager();
