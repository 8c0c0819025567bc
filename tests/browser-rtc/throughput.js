// The page's side of the data-channel throughput benchmark.
//
// A channel labelled "bulk" is taken over (no greeting, no echo): `bulk` counts what arrives on
// it, the first and last arrival, and the time lost in gaps of over 100 ms between two messages;
// reset_bulk() starts a new count. loopback(total, size) sends total bytes in messages of size
// bytes between two peer connections of this page, the sender keeping at most 1 MiB buffered,
// and gives the receiver's milliseconds from the first message to the last.
window.bulk = { bytes: 0, first: 0, last: 0, stalled: 0 };
window.reset_bulk = () => {
  bulk = { bytes: 0, first: 0, last: 0, stalled: 0 };
  return true;
};
window.adopt_hook = (ch) => {
  if (ch.label !== 'bulk') return false;
  ch.binaryType = 'arraybuffer';
  ch.onmessage = (e) => {
    const now = performance.now();
    if (bulk.bytes === 0) bulk.first = now;
    else if (now - bulk.last > 100) bulk.stalled += now - bulk.last;
    bulk.bytes += typeof e.data === 'string' ? e.data.length : e.data.byteLength;
    bulk.last = now;
  };
  window.bulk_open = ch.readyState === 'open';
  ch.onopen = () => (window.bulk_open = true);
  return true;
};
window.loopback = async (total, size) => {
  const a = new RTCPeerConnection({ iceServers: [] });
  const b = new RTCPeerConnection({ iceServers: [] });
  const ch = a.createDataChannel('loop');
  const done = new Promise((resolve) => {
    b.ondatachannel = (e) => {
      e.channel.binaryType = 'arraybuffer';
      let bytes = 0;
      let first = 0;
      e.channel.onmessage = (m) => {
        const now = performance.now();
        if (bytes === 0) first = now;
        bytes += m.data.byteLength;
        if (bytes >= total) resolve(now - first);
      };
    };
  });
  await a.setLocalDescription(await a.createOffer());
  await gathered(a);
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await gathered(b);
  await a.setRemoteDescription(b.localDescription);
  await new Promise((resolve) => (ch.onopen = resolve));
  const chunk = new Uint8Array(size).fill(0x42);
  const high = 1 << 20;
  ch.bufferedAmountLowThreshold = high / 2;
  let sent = 0;
  const pump = () => {
    while (sent < total && ch.bufferedAmount <= high) {
      ch.send(chunk);
      sent += size;
    }
  };
  ch.onbufferedamountlow = pump;
  pump();
  const ms = await done;
  a.close();
  b.close();
  return ms;
};
