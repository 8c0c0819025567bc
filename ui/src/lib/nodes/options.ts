// The choices the node faces offer, each list written once: the stream codecs and Opus modes
// the network nodes share, the bitrates in kbps, and the recorder's formats.

export interface Choice {
  value: string;
  label: string;
  subtitle?: string;
  disabled?: boolean;
}

/** What the network nodes send: Opus or raw PCM. */
export const STREAM_CODECS: readonly Choice[] = [
  { value: 'opus', label: 'Opus', subtitle: 'compressed' },
  { value: 'pcm-f32', label: 'PCM', subtitle: 'f32' },
  { value: 'pcm-i16', label: 'PCM', subtitle: 'i16' },
];

const VOIP: Choice = { value: 'voip', label: 'VoIP', subtitle: 'voice' };
const AUDIO: Choice = { value: 'audio', label: 'Audio', subtitle: 'music' };
const LOW_DELAY: Choice = { value: 'low-delay', label: 'Low', subtitle: 'delay' };

/** The Opus encoder's applications for a stream, voice first. */
export const STREAM_OPUS_MODES: readonly Choice[] = [VOIP, AUDIO, LOW_DELAY];
/** The same for a recording, music first. */
export const RECORDING_OPUS_MODES: readonly Choice[] = [AUDIO, VOIP, LOW_DELAY];

/** Bitrates labelled in kbps; `unit` is what one kbps is worth in the stored value. */
export const kbpsChoices = (kbps: readonly number[], unit = 1000): Choice[] => kbps.map((k) => ({ value: String(k * unit), label: String(k) }));

export const STREAM_OPUS_KBPS: readonly number[] = [32, 64, 96, 128];

export const RECORDING_KIND_CHOICES: readonly Choice[] = [
  { value: 'wav', label: 'WAV' }, { value: 'flac', label: 'FLAC' }, { value: 'aiff', label: 'AIFF' },
  { value: 'opus', label: 'Opus' }, { value: 'mp3', label: 'MP3' }, { value: 'aac', label: 'AAC' },
];

/** Sample formats by bit depth; with `kind` each says whether it is float or PCM. */
export const bitDepthChoices = (depths: readonly string[], kind = false): Choice[] =>
  depths.map((v) => (kind ? { value: v, label: `${v.slice(1)}-bit`, subtitle: v === 'f32' ? 'float' : 'PCM' } : { value: v, label: `${v.slice(1)}-bit` }));

export const FLAC_COMPRESSION: readonly Choice[] = [{ value: 'fast', label: 'Fast' }, { value: 'default', label: 'Default' }, { value: 'best', label: 'Best' }];

/** The recorder's channel modes; several channels only where the format takes more than two. */
export const channelModeChoices = (limit: number): Choice[] => [
  { value: 'mono', label: 'Mono' }, { value: 'stereo', label: 'Stereo' }, { value: 'multi', label: 'Multi', disabled: limit <= 2 },
];
