// The interface's mirror of the core's sign-in session. The core owns the session; this store
// reads its status once, follows its events and sends the user's actions.

import type { AuthStatus, AuthTeam } from '$lib/core/commands';
import { AuthApi } from '$lib/core/ipc';
import type { Unlisten } from '$lib/core/shell';
import { logStore as defaultLog, type LogStore } from './LogStore.svelte';

export const signedOut = (): AuthStatus => ({ phase: 'signed_out', teams: [] });

export class AuthStore {
  status = $state<AuthStatus>(signedOut());
  busy = $state(false);
  selectedTeam = $derived<AuthTeam | undefined>(
    this.status.selectedTeamId ? this.status.teams?.find((t) => t.id === this.status.selectedTeamId) : undefined,
  );

  #unlisten: Unlisten[] = [];
  #log: LogStore;
  // Status events and login errors received so far.
  #events = 0;
  // Records of login errors that came while a sign-in start waited for its answer: written after
  // that start's own record, in the order the user saw things happen.
  #held: (() => void)[] | null = null;

  constructor(log: LogStore = defaultLog) {
    this.#log = log;
  }

  async init(): Promise<void> {
    try {
      this.#take(await AuthApi.status());
      this.#unlisten.push(
        await AuthApi.onStatusChanged((status) => {
          this.#events += 1;
          this.#take(status);
        }),
      );
      this.#unlisten.push(
        await AuthApi.onLoginError((message) => {
          this.#events += 1;
          this.status = { ...this.status, phase: 'error', message };
          const write = () => this.#log.record('error', 'authentication', message);
          if (this.#held) this.#held.push(write);
          else write();
        }),
      );
    } catch {
      this.status = signedOut();
      this.#log.record('warning', 'authentication', 'Authentication status is unavailable');
    }
  }

  destroy(): void {
    for (const unlisten of this.#unlisten) unlisten();
    this.#unlisten = [];
  }

  beginLogin(): Promise<void> {
    return this.#act(() => AuthApi.beginLogin(), 'authentication', 'Browser sign-in started', true);
  }

  async cancelLogin(): Promise<void> {
    this.status = await AuthApi.cancelLogin();
  }

  signOut(): Promise<void> {
    return this.#act(() => AuthApi.signOut(), 'authentication', 'Signed out');
  }

  selectTeam(teamId: string): Promise<void> {
    return this.#act(() => AuthApi.selectTeam(teamId), 'workspace', `Selected team ${teamId}`);
  }

  #take(status: AuthStatus): void {
    this.status = status;
    this.#log.record('info', 'authentication', `Authentication status: ${status.phase}`);
  }

  async #act(
    call: () => Promise<AuthStatus>,
    scope: 'authentication' | 'workspace',
    record: string,
    holdErrors = false,
  ): Promise<void> {
    this.busy = true;
    const seen = this.#events;
    if (holdErrors) this.#held = [];
    try {
      const answer = await call();
      // The core sends the event of a change before it answers, so an event that came while the
      // call waited is newer than the answer (a sign-in that failed at once): it stays.
      if (this.#events === seen) this.status = answer;
      this.#log.record('info', scope, record);
    } finally {
      this.busy = false;
      if (holdErrors) {
        const held = this.#held ?? [];
        this.#held = null;
        for (const write of held) write();
      }
    }
  }
}

export const authStore = new AuthStore();
