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

  constructor(log: LogStore = defaultLog) {
    this.#log = log;
  }

  async init(): Promise<void> {
    try {
      this.#take(await AuthApi.status());
      this.#unlisten.push(await AuthApi.onStatusChanged((status) => this.#take(status)));
      this.#unlisten.push(
        await AuthApi.onLoginError((message) => {
          this.status = { ...this.status, phase: 'error', message };
          this.#log.record('error', 'authentication', message);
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
    return this.#act(() => AuthApi.beginLogin(), 'authentication', 'Browser sign-in started');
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

  async #act(call: () => Promise<AuthStatus>, scope: 'authentication' | 'workspace', record: string): Promise<void> {
    this.busy = true;
    try {
      this.status = await call();
      this.#log.record('info', scope, record);
    } finally {
      this.busy = false;
    }
  }
}

export const authStore = new AuthStore();
