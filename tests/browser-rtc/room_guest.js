// The page as a room's guest, the way a browser dashboard joins: it opens the room's guest
// socket itself, answers the host's offer, and trickles candidates both ways (messages written
// from the signaling rules alone). The channels the host opens go to collaborator.js.
//
//   join_room(url, iceServers, peerId, policy) resolves once the peer connection is connected;
//   room_pc is the connection, selected_local() the selected pair's local candidate.

window.room_pc = null;

window.join_room = (url, iceServers, peerId, policy) => new Promise((resolve, reject) => {
  const ws = new WebSocket(url);
  ws.onerror = () => reject(new Error('signaling socket failed'));
  ws.onclose = (e) => note('socket closed ' + e.code);
  ws.onmessage = async (e) => {
    const msg = JSON.parse(e.data);
    note('signal ' + msg.type);
    if (msg.type === 'error') return reject(new Error('refused: ' + msg.reason));
    const pc = room_pc;
    if (msg.type === 'candidate' && pc && msg.candidate) {
      const init = { candidate: msg.candidate, sdpMLineIndex: msg.sdpMLineIndex ?? 0 };
      if (msg.sdpMid) init.sdpMid = msg.sdpMid;
      if (msg.usernameFragment) init.usernameFragment = msg.usernameFragment;
      return pc.addIceCandidate(init).catch((err) => note('add candidate: ' + err.message));
    }
    if (msg.type !== 'offer' || !msg.peerId || !msg.sdp || pc) return;
    const made = new RTCPeerConnection({ iceServers, iceTransportPolicy: policy || 'all' });
    room_pc = made;
    watch(made);
    made.addEventListener('connectionstatechange', () => {
      if (made.connectionState === 'connected') resolve(true);
      if (made.connectionState === 'failed') reject(new Error('peer connection failed'));
    });
    made.onicecandidate = (ev) => {
      if (!ev.candidate || !ev.candidate.candidate) return;
      const c = ev.candidate;
      ws.send(JSON.stringify({ type: 'candidate', candidate: c.candidate, sdpMid: c.sdpMid,
                               sdpMLineIndex: c.sdpMLineIndex, usernameFragment: c.usernameFragment }));
    };
    await made.setRemoteDescription({ type: 'offer', sdp: msg.sdp });
    await made.setLocalDescription(await made.createAnswer());
    ws.send(JSON.stringify({ type: 'answer', peerId, sdp: made.localDescription.sdp }));
  };
});

// The type of the selected pair's local candidate and, for a relay, how it reaches the relay.
window.selected_local = async () => {
  const stats = await room_pc.getStats();
  for (const s of stats.values()) {
    if (s.type !== 'transport' || !s.selectedCandidatePairId) continue;
    const local = stats.get(stats.get(s.selectedCandidatePairId).localCandidateId);
    return { type: local.candidateType, relayProtocol: local.relayProtocol || null };
  }
  return null;
};
