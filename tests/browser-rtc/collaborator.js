// The page as the far end of a collaborator connection: it takes the "ctrl" and "audio" channels
// the program opens and speaks their protocols, written here from the wire rules alone.
//
//   "ctrl":  text messages; "M" + metadata JSON and "P" + wall-clock ms every 2 s, "Q" + the
//            digits back for every "P"; "B" alone says goodbye.
//   "audio": binary packets; byte 0 format (1 = pcm-i16), byte 1 channel index, bytes 2-3 the
//            channel's sequence number big-endian, then little-endian 16-bit samples over 32767.
//
// `collab` records what arrives; play_tone() sends a sine as pcm-i16 packets in real time.
window.collab = {
  name: 'chromium',
  profile: 'collaborator',  // what the metadata announces
  meta: [],          // every metadata object the program announced
  pings_answered: 0, // its pings we answered
  rtts: [],          // round trips of our pings, in ms
  packets: 0,
  formats: {},       // format byte -> packets
  heard: {},         // channel index -> [Int16Array] payloads in arrival order
  seqs: {},          // channel index -> last sequence number
  gaps: 0,           // packets whose number did not follow the last one of their channel
  sent: 0,
  send_skipped: 0,
};

window.adopt_hook = (ch) => {
  if (ch.label !== 'ctrl' && ch.label !== 'audio') return false;
  ch.binaryType = 'arraybuffer';
  channels[ch.label] = ch;
  note('channel ' + ch.label + ' id=' + ch.id + ' ordered=' + ch.ordered);
  const opened = () => {
    note('open ' + ch.label);
    if (ch.label === 'ctrl') start_ctrl(ch);
  };
  if (ch.readyState === 'open') opened(); else ch.onopen = opened;
  ch.onclose = () => note('close ' + ch.label);
  ch.onmessage = (e) => (ch.label === 'ctrl' ? on_ctrl(ch, e.data) : on_audio(e.data));
  return true;
};

function start_ctrl(ch) {
  const tick = () => {
    if (ch.readyState !== 'open') return clearInterval(timer);
    ch.send('M' + JSON.stringify({ c: 1, format: 'pcm-i16', n: collab.name, profile: collab.profile,
                                   sampleRate: 48000, version: 1 }));
    ch.send('P' + Date.now());
  };
  const timer = setInterval(tick, 2000);
  tick();
}

function on_ctrl(ch, data) {
  if (typeof data !== 'string' || data.length === 0) return;
  const rest = data.slice(1);
  switch (data[0]) {
    case 'P':
      ch.send('Q' + rest);
      collab.pings_answered++;
      break;
    case 'Q':
      if (/^\d+$/.test(rest)) collab.rtts.push(Date.now() - Number(rest));
      break;
    case 'M':
      try { collab.meta.push(JSON.parse(rest)); } catch (e) { note('bad metadata ' + rest); }
      break;
    default:
      if (data === 'B') note('bye');
  }
}

function on_audio(data) {
  if (typeof data === 'string' || data.byteLength < 4) return;
  const head = new DataView(data, 0, 4);
  const format = head.getUint8(0), channel = head.getUint8(1), seq = head.getUint16(2);
  collab.packets++;
  collab.formats[format] = (collab.formats[format] || 0) + 1;
  if (channel in collab.seqs && ((collab.seqs[channel] + 1) & 0xffff) !== seq) collab.gaps++;
  collab.seqs[channel] = seq;
  if (format !== 1) return;
  const count = (data.byteLength - 4) >> 1;
  const body = new DataView(data, 4);
  const samples = new Int16Array(count);
  for (let i = 0; i < count; i++) samples[i] = body.getInt16(2 * i, true);
  (collab.heard[channel] = collab.heard[channel] || []).push(samples);
}

// What channel `channel` received, as base64 of its little-endian 16-bit samples.
window.heard_base64 = (channel) => {
  const parts = collab.heard[channel] || [];
  let bytes = '';
  for (const part of parts) {
    const u8 = new Uint8Array(part.buffer, part.byteOffset, part.byteLength);
    for (let i = 0; i < u8.length; i += 0x8000) bytes += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
  }
  return btoa(bytes);
};

window.heard_samples = (channel) => (collab.heard[channel] || []).reduce((n, part) => n + part.length, 0);

// Sends `seconds` of a sine at `hz` and linear `amplitude` on channel 0 as pcm-i16 packets of 600
// samples, paced by the clock (each timer tick sends what is due). Resolves with the packet count.
window.play_tone = (hz, amplitude, seconds) => new Promise((resolve) => {
  const ch = channels.audio;
  const per_packet = 600, rate = 48000;
  const total = Math.ceil(seconds * rate / per_packet);
  let seq = 0, frame = 0;
  const start = performance.now();
  const timer = setInterval(() => {
    const due = Math.min(total, Math.floor((performance.now() - start) / 1000 * rate / per_packet) + 1);
    while (seq < due) {
      const packet = new ArrayBuffer(4 + 2 * per_packet);
      const view = new DataView(packet);
      view.setUint8(0, 1);
      view.setUint8(1, 0);
      view.setUint16(2, seq & 0xffff);
      for (let i = 0; i < per_packet; i++, frame++) {
        const v = amplitude * Math.sin(2 * Math.PI * hz * frame / rate);
        view.setInt16(4 + 2 * i, Math.round(v * 32767), true);
      }
      seq++;
      if (ch.readyState === 'open') { ch.send(packet); collab.sent++; } else collab.send_skipped++;
    }
    if (seq >= total) {
      clearInterval(timer);
      resolve(seq);
    }
  }, 5);
});
