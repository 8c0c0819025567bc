// Figures of the network nodes: packet loss from cumulative counters, link quality grades,
// byte rates and the UDP port a text stands for.

export const LOSS_SMOOTHING = 0.3;

/** A smoothed loss ratio from a peer's or receiver's cumulative received and lost counts. */
export class LossRateEstimator {
  #received = 0;
  #lost = 0;
  #smoothed: number | null = null;

  update(received: number, lost: number): number {
    if (received < this.#received || lost < this.#lost) {
      // The counters were reset: a new baseline.
      this.#received = received;
      this.#lost = lost;
      this.#smoothed = null;
      return 0;
    }
    const dr = received - this.#received;
    const dl = lost - this.#lost;
    this.#received = received;
    this.#lost = lost;
    if (dr + dl === 0) return this.#smoothed ?? 0;
    const ratio = dl / (dr + dl);
    this.#smoothed = this.#smoothed === null ? ratio : LOSS_SMOOTHING * ratio + (1 - LOSS_SMOOTHING) * this.#smoothed;
    return this.#smoothed;
  }

  reset(): void {
    this.#received = 0;
    this.#lost = 0;
    this.#smoothed = null;
  }
}

/** Link quality 0-4 from a loss ratio and a ping; null when neither is known. */
export function linkQuality(loss: number | null | undefined, pingMs: number | null | undefined): number | null {
  const grades: number[] = [];
  if (loss != null && Number.isFinite(loss)) grades.push(loss < 0.01 ? 4 : loss < 0.03 ? 3 : loss < 0.08 ? 2 : loss < 0.2 ? 1 : 0);
  if (pingMs != null && pingMs > 0) grades.push(pingMs < 60 ? 4 : pingMs < 120 ? 3 : pingMs < 200 ? 2 : pingMs < 350 ? 1 : 0);
  return grades.length ? Math.min(...grades) : null;
}

export function formatByteRate(bytesPerSecond: number): string {
  if (!(bytesPerSecond >= 1)) return '0 B/s';
  if (bytesPerSecond < 1024) return `${Math.round(bytesPerSecond)} B/s`;
  if (bytesPerSecond < 1048576) return `${(bytesPerSecond / 1024).toFixed(1)} kB/s`;
  return `${(bytesPerSecond / 1048576).toFixed(2)} MB/s`;
}

/** The port a typed text stands for: rounded down, clamped to 1-65535, not a number counts as 0. */
export function parsePort(text: string): number {
  const n = Math.floor(Number(text));
  return Math.min(65535, Math.max(1, Number.isFinite(n) ? n : 0));
}

/** Bytes per second between two cumulative counts, null when there is no earlier count or it went down. */
export class ByteRate {
  #bytes: number | null = null;
  #at = 0;

  update(bytes: number | null, now: number): number | null {
    if (bytes === null) {
      this.#bytes = 0;
      this.#at = now;
      return 0;
    }
    const prev = this.#bytes;
    const elapsed = now - this.#at;
    this.#bytes = bytes;
    this.#at = now;
    if (prev === null || bytes < prev || elapsed <= 0) return null;
    return ((bytes - prev) * 1000) / elapsed;
  }
}

export type CollaboratorProfile = 'collaborator' | 'dashboard-input';

export interface ProfileSettings {
  profile: CollaboratorProfile;
  codec: string;
  collaboratorCodec: string;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v ? v : null);

/** The dashboard input always takes 16-bit PCM. */
export function codecForProfile(profile: string, codec: string): string {
  return profile === 'dashboard-input' ? 'pcm-i16' : codec;
}

export function switchProfile(data: Record<string, unknown>, profile: CollaboratorProfile): ProfileSettings {
  const kept =
    data.profile === 'dashboard-input'
      ? (text(data.collaboratorCodec) ?? 'opus')
      : (text(data.codec) ?? text(data.collaboratorCodec) ?? 'opus');
  return { profile, codec: codecForProfile(profile, kept), collaboratorCodec: kept };
}

/** The profile and codec a node works with, given whether dashboard input is available. */
export function resolveProfile(data: Record<string, unknown>, available: boolean): ProfileSettings {
  const profile: CollaboratorProfile = data.profile === 'dashboard-input' ? 'dashboard-input' : 'collaborator';
  if (profile === 'dashboard-input' && !available) return switchProfile(data, 'collaborator');
  const kept =
    profile === 'dashboard-input'
      ? (text(data.collaboratorCodec) ?? 'opus')
      : (text(data.codec) ?? text(data.collaboratorCodec) ?? 'opus');
  return { profile, codec: codecForProfile(profile, text(data.codec) ?? kept), collaboratorCodec: kept };
}
