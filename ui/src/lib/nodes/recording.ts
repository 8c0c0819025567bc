// Recording formats: the records the recorder node writes, their channel limits, file
// extensions, descriptions and the size a recording of some length will take.

export type RecordingFormat =
  | { kind: 'wav'; bitDepth: 'i16' | 'i24' | 'f32' }
  | { kind: 'flac'; bitDepth: 'i16' | 'i24'; compression: 'fast' | 'default' | 'best' }
  | { kind: 'aiff'; bitDepth: 'i16' | 'i24' }
  | { kind: 'opus'; bitrate: number; application: 'audio' | 'voip' | 'low-delay' }
  | { kind: 'mp3'; bitrateKbps: number }
  | { kind: 'aac'; bitrate: number };

export type RecordingKind = RecordingFormat['kind'];

export const RECORDING_KINDS: readonly RecordingKind[] = ['wav', 'flac', 'aiff', 'opus', 'mp3', 'aac'];

/** The record a recorder takes when the user switches to a kind. */
export const FORMAT_ON_SWITCH: Readonly<Record<RecordingKind, RecordingFormat>> = {
  wav: { kind: 'wav', bitDepth: 'f32' },
  flac: { kind: 'flac', bitDepth: 'i24', compression: 'default' },
  aiff: { kind: 'aiff', bitDepth: 'i24' },
  opus: { kind: 'opus', bitrate: 128000, application: 'audio' },
  mp3: { kind: 'mp3', bitrateKbps: 192 },
  aac: { kind: 'aac', bitrate: 192000 },
};

/** The core's channel limit per format; 512 and more count as no limit. */
export const CHANNEL_LIMIT: Readonly<Record<RecordingKind, number>> = { wav: 512, flac: 8, aiff: 512, opus: 2, mp3: 2, aac: 48 };

const DEFAULT_FORMAT: RecordingFormat = FORMAT_ON_SWITCH.wav;

/** The stored format, or the default one when the record is not a known format. */
export function readFormat(value: unknown): RecordingFormat {
  const kind = (value as { kind?: unknown } | null)?.kind;
  return typeof kind === 'string' && kind in FORMAT_ON_SWITCH ? (value as RecordingFormat) : DEFAULT_FORMAT;
}

export function formatExtension(format: unknown): string {
  const kind = (format as { kind?: unknown } | null | undefined)?.kind;
  switch (kind) {
    case 'flac':
    case 'opus':
    case 'mp3':
    case 'aiff':
      return kind;
    case 'aac':
      return 'm4a';
    default:
      return 'wav';
  }
}

/** The path with its extension replaced (or appended when its name has no dot). */
export function withExtension(path: string, extension: string): string {
  const name = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  const dot = path.lastIndexOf('.');
  return dot > name ? `${path.slice(0, dot + 1)}${extension}` : `${path}.${extension}`;
}

export function describeFormat(format: RecordingFormat): string {
  switch (format.kind) {
    case 'wav':
      return format.bitDepth === 'f32' ? 'WAV 32-bit float' : `WAV PCM ${format.bitDepth === 'i24' ? '24' : '16'}-bit`;
    case 'flac':
      return `FLAC ${format.bitDepth === 'i24' ? '24-bit' : '16-bit'} · ${format.compression}`;
    case 'opus':
      return `Opus ${Math.round(format.bitrate / 1000)} kbps · ${format.application}`;
    case 'mp3':
      return `MP3 ${format.bitrateKbps} kbps`;
    case 'aac':
      return `AAC ${Math.round(format.bitrate / 1000)} kbps · M4A`;
    case 'aiff':
      return `AIFF PCM ${format.bitDepth === 'i24' ? '24-bit' : '16-bit'}`;
  }
}

/**
 * Expected file size in bytes after `frames` frames. The estimate counts two channels whatever
 * the recorder's channel count, and guesses lossless and lossy payloads from typical ratios.
 */
export function estimateBytes(format: RecordingFormat, frames: number, sampleRate: number | null | undefined): number {
  const rate = sampleRate && sampleRate > 0 ? sampleRate : 48000;
  const seconds = frames / rate;
  switch (format.kind) {
    case 'wav': {
      const perFrame = { i16: 4, i24: 6, f32: 8 }[format.bitDepth];
      return frames * perFrame + (format.bitDepth === 'f32' ? 58 : 44);
    }
    case 'flac':
      return Math.round(frames * (format.bitDepth === 'i16' ? 4 : 6) * 0.6 + 4096);
    case 'opus':
      return Math.round((format.bitrate / 8) * seconds * 1.05 + 4096);
    case 'mp3':
      return Math.round(((format.bitrateKbps * 1000) / 8) * seconds + 512);
    case 'aac':
      return Math.round((format.bitrate / 8) * seconds * 1.03 + 4096);
    case 'aiff':
      return frames * (format.bitDepth === 'i24' ? 6 : 4) + 54;
  }
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

export type ChannelMode = 'mono' | 'stereo' | 'multi';

export function channelMode(channels: number): ChannelMode {
  if (channels <= 1) return 'mono';
  return channels === 2 ? 'stereo' : 'multi';
}

/** The highest input channel a recorder takes in a mode with a format. */
export function channelMaximum(mode: ChannelMode, kind: RecordingKind): number {
  if (mode === 'mono') return 1;
  if (mode === 'stereo') return 2;
  return CHANNEL_LIMIT[kind];
}

/** The channel count when the user chooses a mode. */
export function channelsForMode(mode: ChannelMode, channels: number, kind: RecordingKind): number {
  const target = mode === 'mono' ? 1 : mode === 'stereo' ? 2 : Math.max(3, channels);
  return Math.min(target, CHANNEL_LIMIT[kind]);
}

/** In multi mode the count follows the highest connected input. */
export function multiChannels(highestConnected: number, kind: RecordingKind): number {
  return Math.max(3, Math.min(highestConnected, CHANNEL_LIMIT[kind]));
}
