// Canvas drawings of the waveform envelope and the spectrum bars. Both take the analysed arrays
// as they stand and allocate nothing per frame beyond the canvas path.

import { channelColor, channelLabel } from '$lib/editor/channels.svelte';
import { BAND_COUNT, SPECTRUM_FLOOR_DB } from './spectrum';
import type { WaveformState } from './waveform';

export const WAVE_LABEL_MARGIN = 30;
const WAVE_LABELS = ['1.0', '0.5', '0.0', '-0.5', '-1.0'];

function roundedRect(ctx: CanvasRenderingContext2D, w: number, h: number, r: number) {
  ctx.beginPath();
  ctx.moveTo(r, 0);
  ctx.arcTo(w, 0, w, h, r);
  ctx.arcTo(w, h, 0, h, r);
  ctx.arcTo(0, h, 0, 0, r);
  ctx.arcTo(0, 0, w, 0, r);
  ctx.closePath();
}

export function drawWaveform(ctx: CanvasRenderingContext2D, wave: WaveformState, width: number, height: number): void {
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = '#1c1917';
  roundedRect(ctx, width, height, 6);
  ctx.fill();
  const rows = Math.max(1, wave.channels);
  const rowH = height / rows;
  const scale = Math.max(4, rowH / 2 - Math.min(10, rowH * 0.25));
  ctx.font = '8px sans-serif';
  ctx.textBaseline = 'middle';
  for (let c = 0; c < rows; c++) {
    const mid = c * rowH + rowH / 2;
    if (c > 0) {
      ctx.fillStyle = 'rgba(255,255,255,0.08)';
      ctx.fillRect(0, c * rowH, width, 1);
    }
    ctx.fillStyle = 'rgba(255,255,255,0.15)';
    ctx.fillRect(WAVE_LABEL_MARGIN, mid, width - WAVE_LABEL_MARGIN, 1);
    for (let i = 0; i < WAVE_LABELS.length; i++) {
      ctx.fillStyle = i === 2 ? 'rgba(255,255,255,0.75)' : 'rgba(255,255,255,0.35)';
      ctx.fillText(WAVE_LABELS[i], 3, mid - scale + (i * scale) / 2);
    }
    if (c >= wave.channels) continue;
    const colour = channelColor(c);
    ctx.fillStyle = colour;
    ctx.fillText(channelLabel(c, wave.channels), WAVE_LABEL_MARGIN + 3, c * rowH + 7);
    const maxes = wave.maxCols[c];
    const mins = wave.minCols[c];
    const n = maxes.length;
    ctx.beginPath();
    for (let x = 0; x < n; x++) ctx.lineTo(WAVE_LABEL_MARGIN + x + 0.5, mid - maxes[x] * scale);
    for (let x = n - 1; x >= 0; x--) ctx.lineTo(WAVE_LABEL_MARGIN + x + 0.5, mid - mins[x] * scale);
    ctx.closePath();
    ctx.globalAlpha = 0.7;
    ctx.fill();
    ctx.globalAlpha = 1;
    ctx.lineWidth = 0.75;
    ctx.strokeStyle = colour;
    ctx.stroke();
  }
}

export const SPECTRUM_PAD = { left: 28, right: 12, top: 9, bottom: 12 };
const DB_LINES = [0, -12, -24, -36, -48, -60, -72, -84, -96];
// Bar colours by band index, computed once.
const BAND_COLOURS = Array.from({ length: BAND_COUNT }, (_, b) => `hsl(${210 - (210 * b) / BAND_COUNT} 85% 55%)`);

/** Grid frequencies: 1, 2 and 5 times each power of ten from 10 Hz within 20 Hz..top. */
export function frequencyLines(top: number): { hz: number; label: string; major: boolean }[] {
  const out: { hz: number; label: string; major: boolean }[] = [];
  for (let p = 10; p <= top; p *= 10) {
    for (const m of [1, 2, 5]) {
      const hz = p * m;
      if (hz < 20 || hz > top) continue;
      out.push({ hz, label: hz >= 1000 ? `${hz / 1000}k` : `${hz}`, major: m === 1 });
    }
  }
  return out;
}

export function drawSpectrum(
  ctx: CanvasRenderingContext2D,
  bands: ArrayLike<number>,
  lines: readonly { hz: number; label: string; major: boolean }[],
  top: number,
  width: number,
  height: number,
): void {
  const { left, right, top: padTop, bottom } = SPECTRUM_PAD;
  const pw = Math.max(1, width - left - right);
  const ph = Math.max(1, height - padTop - bottom);
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = '#1c1917';
  roundedRect(ctx, width, height, 6);
  ctx.fill();
  ctx.font = '8px sans-serif';
  ctx.textBaseline = 'middle';
  ctx.textAlign = 'right';
  for (const db of DB_LINES) {
    const y = padTop + (db / SPECTRUM_FLOOR_DB) * ph;
    ctx.fillStyle = 'rgba(255,255,255,0.08)';
    ctx.fillRect(left, Math.round(y), pw, 1);
    ctx.fillStyle = 'rgba(255,255,255,0.45)';
    ctx.fillText(String(db), left - 3, y);
  }
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  const span = Math.log(top / 20);
  for (const l of lines) {
    const x = left + (Math.log(l.hz / 20) / span) * pw;
    ctx.fillStyle = l.major ? 'rgba(255,255,255,0.22)' : 'rgba(255,255,255,0.08)';
    ctx.fillRect(Math.round(x), padTop, 1, ph);
    ctx.fillStyle = 'rgba(255,255,255,0.45)';
    ctx.fillText(l.label, x, padTop + ph + 2);
  }
  const step = pw / BAND_COUNT;
  const barW = Math.max(1, step - 1);
  for (let b = 0; b < BAND_COUNT; b++) {
    const level = Math.min(0, Math.max(SPECTRUM_FLOOR_DB, bands[b]));
    const h = (1 - level / SPECTRUM_FLOOR_DB) * ph;
    ctx.fillStyle = BAND_COLOURS[b];
    ctx.fillRect(left + b * step, padTop + ph - h, barW, h);
  }
}
