// The texts node faces share: rates, percentages, clock positions and file names.

export function formatSampleRate(rate: number): string {
  if (rate < 1000) return `${rate} Hz`;
  const k = rate / 1000;
  return `${Number.isInteger(k) ? k.toFixed(0) : k.toFixed(1)} kHz`;
}

export function formatPercent(v: number): string {
  return `${Math.round(v)}%`;
}

/** "m:ss.s": 65.25 gives 1:05.3. */
export function formatClock(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds >= 0 ? seconds : 0;
  let minutes = Math.floor(s / 60);
  let rest = (s - minutes * 60).toFixed(1);
  // 59.96 rounds up to a whole minute.
  if (rest === '60.0') {
    minutes += 1;
    rest = '0.0';
  }
  return `${minutes}:${rest.padStart(4, '0')}`;
}

export function baseName(path: string | null | undefined): string {
  if (!path) return 'No file selected';
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut < 0 ? path : path.slice(cut + 1);
}

/** The upper-case extension of a file name, '' when it has none (or only a leading dot). */
export function extensionLabel(path: string | null | undefined): string {
  const name = path ? baseName(path) : '';
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toUpperCase() : '';
}

export function channelText(channels: number): string {
  if (channels <= 1) return 'mono';
  if (channels === 2) return 'stereo';
  return `${channels} ch`;
}
