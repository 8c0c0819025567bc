// Waveform envelope: a ring of the last received scope blocks and, per channel, the maximum
// and minimum of every drawing column. Column arrays are reused until the channel count or
// the plot width changes.

export const RING_BLOCKS = 300;
const BLOCK_SAMPLES = 1024;

export function clampSegs(v: unknown): number {
  const n = Math.round(Number(v));
  return Number.isFinite(n) ? Math.min(16, Math.max(1, n)) : 4;
}

export class WaveformState {
  channels = 0;
  width: number;
  segs: number;
  maxCols: Float32Array[] = [];
  minCols: Float32Array[] = [];
  dirty = true;
  private ring: (readonly ArrayLike<number>[])[] = [];
  private ringStart = 0;

  constructor(width = 240, segs = 4) {
    this.width = Math.max(1, Math.floor(width));
    this.segs = clampSegs(segs);
  }

  get blockCount(): number {
    return this.ring.length;
  }

  /** Adds one block (one sample array per channel); false for an empty block. */
  ingest(data: readonly ArrayLike<number>[]): boolean {
    if (data.length === 0) return false;
    if (data.length !== this.channels) {
      this.channels = data.length;
      this.ring = [];
      this.ringStart = 0;
      this.allocate();
    }
    if (this.ring.length < RING_BLOCKS) this.ring.push(data);
    else {
      this.ring[this.ringStart] = data;
      this.ringStart = (this.ringStart + 1) % RING_BLOCKS;
    }
    const shift = Math.min(this.segs, this.width);
    for (let c = 0; c < this.channels; c++) {
      this.maxCols[c].copyWithin(0, shift);
      this.minCols[c].copyWithin(0, shift);
    }
    this.fillColumns(data, this.width - this.segs);
    this.dirty = true;
    return true;
  }

  /** Changes segments per block and plot width; columns are rebuilt from the ring. */
  configure(width: number, segs: number): void {
    const w = Math.max(1, Math.floor(width));
    const s = clampSegs(segs);
    if (w === this.width && s === this.segs) return;
    this.width = w;
    this.segs = s;
    this.allocate();
    const n = this.ring.length;
    for (let i = 0, col = w - s; i < n && col + s > 0; i++, col -= s) {
      this.fillColumns(this.ring[(this.ringStart + n - 1 - i) % n], col);
    }
    this.dirty = true;
  }

  private allocate(): void {
    this.maxCols = Array.from({ length: this.channels }, () => new Float32Array(this.width));
    this.minCols = Array.from({ length: this.channels }, () => new Float32Array(this.width));
  }

  /** Writes a block's `segs` columns starting at `col`; columns left of 0 are skipped. */
  private fillColumns(block: readonly ArrayLike<number>[], col: number): void {
    const segLen = Math.floor(BLOCK_SAMPLES / this.segs);
    for (let c = 0; c < this.channels; c++) {
      const samples = block[c] ?? [];
      const maxes = this.maxCols[c];
      const mins = this.minCols[c];
      for (let s = 0; s < this.segs; s++) {
        const x = col + s;
        if (x < 0) continue;
        let hi = 0;
        let lo = 0;
        const end = Math.min(samples.length, (s + 1) * segLen);
        for (let i = s * segLen; i < end; i++) {
          const v = samples[i];
          if (v > hi) hi = v;
          if (v < lo) lo = v;
        }
        maxes[x] = Math.min(1, hi);
        mins[x] = Math.max(-1, lo);
      }
    }
  }
}
