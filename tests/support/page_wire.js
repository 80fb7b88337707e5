// Page side of the browser tests, injected into every page before its own scripts: protobuf by
// hand (varints, length-delimited fields), the length-prefixed framing of the real-time messages,
// the edge's pinned certificate and a datagram peer of the media services. Defines `window.wire`.
window.wire = (() => {
  const enc = new TextEncoder();
  const dec = new TextDecoder();

  const varint = (n) => {
    const out = [];
    while (n > 0x7f) { out.push((n % 0x80) | 0x80); n = Math.floor(n / 0x80); }
    out.push(n);
    return out;
  };
  const readVarint = (buf, pos) => {
    let v = 0;
    for (let shift = 0; ; shift += 7) {
      if (pos >= buf.length) throw new Error('truncated varint');
      const b = buf[pos++];
      v += (b & 0x7f) * 2 ** shift;
      if (!(b & 0x80)) return [v, pos];
    }
  };
  const text = (s) => [...enc.encode(s)];
  // Field `num` holding bytes, a message or text (given as a byte array).
  const field = (num, bytes) => [...varint(num * 8 + 2), ...varint(bytes.length), ...bytes];
  // Field `num` holding a varint; zero is not written.
  const uint = (num, n) => (n ? [...varint(num * 8), ...varint(Number(n))] : []);
  const frame = (body) => new Uint8Array([...varint(body.length), ...body]);
  // The fields of one message: number -> bytes of a length-delimited field, or the varint.
  const fields = (buf) => {
    const out = {};
    for (let pos = 0; pos < buf.length;) {
      let key; [key, pos] = readVarint(buf, pos);
      if ((key & 7) === 2) {
        let len; [len, pos] = readVarint(buf, pos);
        out[key >>> 3] = buf.slice(pos, pos + len);
        pos += len;
      } else {
        let v; [v, pos] = readVarint(buf, pos);
        out[key >>> 3] = v;
      }
    }
    return out;
  };
  const str = (bytes) => (bytes === undefined ? undefined : dec.decode(bytes));
  // The one-of member of an envelope body: { tag, payload }.
  const member = (body) => {
    const all = fields(body);
    const tag = Number(Object.keys(all)[0]);
    return { tag, payload: all[tag] };
  };
  // Every envelope of the real-time services: the credential is tag 2, a Pong tag 1.
  const bearer = (token) => field(2, field(1, field(1, text(token))));
  const pong = (msgId) => field(1, uint(1, msgId));

  // The edge's certificate hashes from its client configuration document on the redirect port.
  const pinnedHashes = async (httpPort) => {
    const config = await (await fetch(`http://127.0.0.1:${httpPort}/client-config.json`)).json();
    return config.webTransport.serverCertificateHashes.map(({ algorithm, value }) => ({
      algorithm, value: Uint8Array.from(atob(value), (c) => c.charCodeAt(0)),
    }));
  };

  const timeout = (ms) => new Promise((r) => setTimeout(() => r(null), ms));

  // Envelope bodies read from a byte stream of length-prefixed frames; Pings are answered.
  const streamPeer = (bidi) => {
    const writer = bidi.writable.getWriter();
    const reader = bidi.readable.getReader();
    let pending = new Uint8Array(0);
    const send = (body) => writer.write(frame(body));
    const next = async () => {
      for (;;) {
        if (pending.length > 0) {
          const [len, start] = readVarint(pending, 0);
          if (pending.length >= start + len) {
            const got = member(pending.slice(start, start + len));
            pending = pending.slice(start + len);
            if (got.tag === 1) { await send(pong(fields(got.payload)[1] ?? 0)); continue; }
            return got;
          }
        }
        const { value, done } = await reader.read();
        if (done) throw new Error('stream ended');
        const joined = new Uint8Array(pending.length + value.length);
        joined.set(pending); joined.set(value, pending.length);
        pending = joined;
      }
    };
    return { send, next };
  };

  // A session of a media service: one framed envelope per datagram both ways. Datagrams are read
  // as they come (the browser keeps only a few unread ones) and Pings answered on the way; `next`
  // resolves with the next other envelope, or null after `ms` or once the session ended.
  const datagramPeer = async (url, serverCertificateHashes) => {
    const session = new WebTransport(url, { serverCertificateHashes });
    await session.ready;
    const writer = session.datagrams.writable.getWriter();
    const reader = session.datagrams.readable.getReader();
    const send = (body) => writer.write(frame(body));
    const inbox = [];
    let ended = false;
    let wake = () => {};
    (async () => {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        const [len, start] = readVarint(value, 0);
        const envelope = member(value.slice(start, start + len));
        if (envelope.tag === 1) { send(pong(fields(envelope.payload)[1] ?? 0)).catch(() => {}); continue; }
        inbox.push(envelope);
        wake();
      }
    })().catch(() => {}).finally(() => { ended = true; wake(); });
    const next = async (ms) => {
      const until = Date.now() + ms;
      while (inbox.length === 0 && !ended && Date.now() < until) {
        await Promise.race([new Promise((r) => { wake = r; }), timeout(until - Date.now())]);
      }
      return inbox.shift() ?? null;
    };
    // How the session ended: { closeCode, reason }, or { error } when it failed.
    const closed = session.closed.then((info) => info, (e) => ({ error: String(e) }));
    return { session, send, next, closed, maxDatagramSize: session.datagrams.maxDatagramSize };
  };

  return { varint, text, field, uint, frame, fields, str, member, bearer, pong, pinnedHashes, timeout,
    streamPeer, datagramPeer };
})();
