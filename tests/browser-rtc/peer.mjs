// Headless Chromium as the far end of a data-channel test, driven over a line protocol:
// each line on standard input is one JSON command, each line on standard output one JSON reply
// ({"ok":true,...} or {"ok":false,"error":"..."}), in order. Nothing here opens a socket of its
// own: the page is served from memory and signalling travels through these pipes.
//
//   node peer.mjs CHROMIUM_PATH [PAGE_SCRIPT...]
//   {"op":"answer","sdp":OFFER}     -> {"sdp":ANSWER}   the page answers, after gathering
//                                                        (at once with "trickle":true)
//   {"op":"offer"}                  -> {"sdp":OFFER}    a data-channel offer, for the record
//   {"op":"wait","expr":JS}         -> {"value":...}    once JS is truthy in the page
//   {"op":"eval","expr":JS}         -> {"value":...}
//   {"op":"quit"}                                        closes the browser and exits
//
// In the page, every message whose first byte is not 'B' is echoed back unchanged on its channel.
// Once a channel opens, the page sends "B:" + label as text and [0x42, 1, 2, 0, 255] as binary.
// `received[label]` records what arrives (binary longer than 16 bytes by size and FNV-1a hash);
// `log` holds every event in order. A page script given after the browser's path is loaded into
// the page after it; when it defines adopt_hook(channel) and that returns true, the channel is
// left to it (no greeting, no echo). TAVRIN_BROWSER_TRUSTED_SPKI (comma-separated base64 SHA-256
// hashes of public keys) names the test certificates the browser accepts, for pages that open
// secure sockets of their own.

import { chromium } from 'playwright-core';
import { createInterface } from 'node:readline';

const executablePath = process.argv[2] || '/usr/bin/chromium';
const pageScripts = process.argv.slice(3);
const trustedSpki = process.env.TAVRIN_BROWSER_TRUSTED_SPKI || '';
const origin = 'http://127.0.0.1:9';
const limitMs = Number(process.env.TAVRIN_BROWSER_LIMIT_MS || 60000);

const page_html = `<!doctype html><meta charset="utf-8"><title>rtc peer</title><script>
window.log = [];
window.channels = {};
window.received = {};
window.pcs = [];
window.candidates = [];  // every candidate the page gathers, '' at the end
const note = (what) => log.push(what);
// FNV-1a over the bytes: a long message is recorded by its size and this.
function fnv(data) {
  let h = 0x811c9dc5;
  for (const b of new Uint8Array(data)) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h;
}
function record(data) {
  if (typeof data === 'string') return { text: data };
  if (data.byteLength <= 16) return { binary: Array.from(new Uint8Array(data)) };
  return { size: data.byteLength, fnv: fnv(data) };
}
function adopt(ch) {
  if (window.adopt_hook && window.adopt_hook(ch)) return;
  ch.binaryType = 'arraybuffer';
  channels[ch.label] = ch;
  received[ch.label] = [];
  note('channel ' + ch.label + ' id=' + ch.id + ' ordered=' + ch.ordered + ' protocol=' + ch.protocol);
  const opened = () => {
    note('open ' + ch.label);
    ch.send('B:' + ch.label);
    ch.send(new Uint8Array([0x42, 1, 2, 0, 255]));
  };
  if (ch.readyState === 'open') opened(); else ch.onopen = opened;
  ch.onclose = () => note('close ' + ch.label);
  ch.onerror = (e) => note('error ' + ch.label + ' ' + (e.error ? e.error.message : ''));
  ch.onmessage = (e) => {
    const binary = typeof e.data !== 'string';
    const first = binary ? new Uint8Array(e.data)[0] : e.data.charCodeAt(0);
    received[ch.label].push(record(e.data));
    if (first !== 0x42 && ch.readyState === 'open') ch.send(e.data);
  };
}
function watch(pc) {
  pcs.push(pc);
  pc.ondatachannel = (e) => adopt(e.channel);
  pc.onicecandidate = (e) => candidates.push(e.candidate ? e.candidate.candidate : '');
  pc.onconnectionstatechange = () => note('pc ' + pc.connectionState);
}
function gathered(pc) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
  });
}
// The answer after gathering, or at once when trickling (its candidates then go to candidates).
window.answer = async (sdp, trickle) => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  watch(pc);
  await pc.setRemoteDescription({ type: 'offer', sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  if (!trickle) await gathered(pc);
  return pc.localDescription.sdp;
};
// An offer of ours with the given channels ([{label, init}]); accept() takes the answer.
window.start_offer = async (specs) => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  watch(pc);
  for (const spec of specs) adopt(pc.createDataChannel(spec.label, spec.init || {}));
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc);
  return pc.localDescription.sdp;
};
window.accept = (sdp) => pcs[pcs.length - 1].setRemoteDescription({ type: 'answer', sdp });
window.offer = async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  pc.createDataChannel('probe');
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc);
  const sdp = pc.localDescription.sdp;
  pc.close();
  return sdp;
};
</script>`;

let browser;
async function start() {
  browser = await chromium.launch({
    executablePath,
    headless: true,
    timeout: limitMs,
    args: [
      '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic',
      // Host candidates as plain addresses, not mDNS names (the far side resolves no mDNS). The
      // page is served from memory, so Chromium cannot place it on the loopback network a page
      // script may open sockets on; its local-network checks are off.
      '--disable-features=WebRtcHideLocalIpsWithMdns,LocalNetworkAccessChecks',
      ...(trustedSpki ? ['--ignore-certificate-errors-spki-list=' + trustedSpki] : []),
    ],
  });
  const context = await browser.newContext();
  // A media permission lifts Chromium's limit of host candidates to the default route's
  // address; the namespace has no default route, so without it nothing would be gathered.
  await context.grantPermissions(['microphone'], { origin });
  const page = await context.newPage();
  await page.route(origin + '/**', (route) => route.fulfill({ contentType: 'text/html', body: page_html }));
  await page.goto(origin + '/');
  for (const path of pageScripts) await page.addScriptTag({ path });
  return page;
}

const reply = (value) => process.stdout.write(JSON.stringify(value) + '\n');

async function run(page, command) {
  switch (command.op) {
    case 'answer':
      return {
        sdp: await page.evaluate(([sdp, trickle]) => window.answer(sdp, trickle), [command.sdp, !!command.trickle]),
      };
    case 'offer':
      return { sdp: await page.evaluate(() => window.offer()) };
    case 'wait': {
      const handle = await page.waitForFunction(command.expr, undefined, { timeout: command.limit_ms || limitMs });
      return { value: await handle.jsonValue() };
    }
    case 'eval':
      return { value: await page.evaluate(command.expr) };
    default:
      throw new Error('unknown op ' + command.op);
  }
}

async function quit(code) {
  try {
    if (browser) await browser.close();
  } finally {
    process.exit(code);
  }
}

async function main() {
  let page;
  try {
    page = await start();
  } catch (e) {
    reply({ ok: false, error: 'launch: ' + e.message });
    return quit(1);
  }
  reply({ ok: true, version: browser.version() });
  const lines = createInterface({ input: process.stdin });
  // The test's end (its pipe closed) ends the browser too.
  lines.on('close', () => quit(0));
  for await (const line of lines) {
    let command;
    try {
      command = JSON.parse(line);
    } catch (e) {
      reply({ ok: false, error: 'bad command: ' + e.message });
      continue;
    }
    if (command.op === 'quit') return quit(0);
    try {
      reply({ ok: true, ...(await run(page, command)) });
    } catch (e) {
      reply({ ok: false, error: e.message });
    }
  }
}

main();
