// Headless Chromium pages in the media services through the edge: either `vostrel-server router`
// in front of `api`, `subscribe`, `voice` and `video`, or `vostrel-server standalone` alone.
// Pages sign in as seeded users granted the channel's media permissions, pin the edge's
// certificate and speak the services' datagrams:
// - voice: two pages join one channel; audio from one reaches the other and not the sender;
// - video: camera frames from one page reach the other;
// - screenshare: a third page views the broadcast of the second;
// - through the router also: a backend's close code and reason reach the page; with the voice
//   backend killed, a subscription still opens.
// Run under e2e_api_launcher:
//   node browser_media.mjs <vostrel-server> <router.toml | standalone> [screenshot.png]
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchHeadless } from '../support/chromium.mjs';
import { blankPage, signIn, sql, wiredTab } from '../support/edge.mjs';
import { freePort, waitForLine } from '../support/processes.mjs';

const [serverBinary, routerConfig, shot] = process.argv.slice(2);
const standalone = routerConfig === 'standalone';
const apiUrl = new URL(process.env.VOSTREL_E2E_API_URL);
const domain = process.env.VOSTREL_E2E_DOMAIN;

const base62 = (uuid) => {
  let n = BigInt(`0x${uuid.replaceAll('-', '')}`);
  const alphabet = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz';
  let out = '';
  do { out = alphabet[Number(n % 62n)] + out; n /= 62n; } while (n > 0n);
  return out;
};

// The channel with every capability of the seeded community "Main", and its voice-only channel.
const [[communityId, mediaId, voiceOnlyId]] = sql(`SELECT c.id,
    (SELECT id FROM channels WHERE community_id = c.id AND name = 'Shootin the shit'),
    (SELECT id FROM channels WHERE community_id = c.id AND name = 'voice-only')
  FROM communities c WHERE c.name = 'Main'`);
const community = base62(communityId);

// Grants the media permissions on the "Main" channel with every capability to "user" and
// "moderator". After the servers started: an API start resets the bootstrap users' roles.
function grantMedia() {
  const instance = `${community}/${base62(mediaId)}`;
  const grants = [['channelVoice', 'connect'], ['channelVideo', 'connect'], ['channelScreenshare', 'broadcast'],
    ['channelScreenshare', 'view']].map(([entity, action]) => ({ entity, action, instance }));
  sql(`WITH role AS (INSERT INTO server_roles (id, name, date_created, permissions)
      VALUES (gen_random_uuid(), 'browser-media', NOW(), '${JSON.stringify(grants)}') RETURNING id)
    INSERT INTO user_server_roles (user_ref, role_id)
    SELECT u, role.id FROM role, unnest(ARRAY['user@${domain}', 'moderator@${domain}']) u`);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vostrel-media-browser-'));
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vostrel-media-chromium-'));
// The services share the API process's configuration (database, keys), each with instance queues
// of its own.
const apiConfig = fs.readFileSync(`/proc/${process.env.VOSTREL_E2E_API_PID}/cwd/vostrel.toml`, 'utf8');
const ownConfig = `${apiConfig}\n${['subscribe', 'voice', 'video']
  .map((mode) => `[${mode}]\ninstance_id = "browser-${mode}-${process.pid}-${Date.now()}"\n`).join('')}`;
const env = { ...process.env, NO_COLOR: '1' };
const children = {};

// Starts `vostrel-server <args>` in a directory of its own and waits for `ready` in its output.
async function start(name, args, config, ready) {
  fs.mkdirSync(path.join(dir, name));
  fs.writeFileSync(path.join(dir, name, 'vostrel.toml'), config);
  children[name] = spawn(serverBinary, args, { cwd: path.join(dir, name), env, stdio: ['ignore', 'pipe', 'inherit'] });
  await waitForLine(children[name], ready, name);
}

// Page side: opens a media session kept as window.peer, authenticates, and answers the first
// message whose tag is one of `outcomes` (the join's success or the hang-up); notices of other
// participants may come first.
async function joinIn(tab, { url, httpPort, token, outcomes }) {
  return tab.evaluate(async ({ url, httpPort, token, outcomes }) => {
    try {
      window.peer = await wire.datagramPeer(url, await wire.pinnedHashes(httpPort));
      await window.peer.send(wire.bearer(token));
      let answer;
      do answer = await window.peer.next(10000); while (answer && !outcomes.includes(answer.tag));
      if (!answer) return { error: 'no answer' };
      const f = wire.fields(answer.payload);
      return { tag: answer.tag, connectionId: wire.str(f[2]), sessionId: wire.str(f[3]),
        codec: f[4] && wire.str(wire.fields(f[4])[1]), broadcaster: wire.str(f[5]),
        maxDatagramSize: window.peer.maxDatagramSize };
    } catch (e) {
      return { error: String(e) };
    }
  }, { url, httpPort, token, outcomes });
}

// Page side: the envelopes of `tag` that arrive within `ms` (until `enough` of them), their
// fields as { number: text or number } with field `data` as its bytes.
async function collect(tab, tag, ms, enough, data) {
  return tab.evaluate(async ({ tag, ms, enough, data }) => {
    const got = [];
    const until = Date.now() + ms;
    while (got.length < enough) {
      const envelope = await window.peer.next(Math.max(0, until - Date.now()));
      if (!envelope) break;
      if (envelope.tag !== tag) continue;
      const f = wire.fields(envelope.payload);
      const out = {};
      for (const [k, v] of Object.entries(f)) {
        out[k] = Number(k) === data ? [...v] : (typeof v === 'number' ? v : wire.str(v));
      }
      if (f[3] instanceof Uint8Array) out.user = wire.str(wire.fields(f[3])[1]);
      got.push(out);
    }
    return got;
  }, { tag, ms, enough, data });
}

// Join success and hang-up tags of each service's server envelope.
const outcomes = { voice: [2, 5], video: [2, 7], screenshare: [2, 4, 6] };

// Page side: sends five 2,500-byte frames in parts of at most 1,000 bytes as `TxPacket`s
// (envelope tag 3; data, msg_id, part index and count, key frame), after the envelope bodies of
// `before`; answers the frame.
async function sendFrames(tab, before = []) {
  return tab.evaluate(async (before) => {
    const bytes = Array.from({ length: 2500 }, (_, j) => (j * 13) % 251);
    for (const body of before) await window.peer.send(body);
    for (let msgId = 1; msgId <= 5; msgId++) {
      for (let part = 0; part < 3; part++) {
        const data = bytes.slice(part * 1000, (part + 1) * 1000);
        await window.peer.send(wire.field(3, [...wire.field(1, data), ...wire.uint(2, msgId), ...wire.uint(3, part),
          ...wire.uint(4, 3), ...wire.uint(5, 1)]));
      }
      await new Promise((r) => setTimeout(r, 30));
    }
    return bytes;
  }, before);
}

// Checks that the `RxPacket`s got (collected with data in field 4) come from `sender` and make up
// `frame` at least once, in the chunks the receiver's datagrams allow (one chunk count per frame).
function assertFrameRelayed(got, sender, frame) {
  const byFrame = new Map();
  for (const rx of got) {
    assert.equal(rx[1], sender);
    if (!byFrame.has(rx[2])) byFrame.set(rx[2], { count: rx[7], parts: [] });
    const relayed = byFrame.get(rx[2]);
    assert.equal(rx[7], relayed.count);
    relayed.parts[rx[6] ?? 0] = rx[4];  // by the sender's counter, at the chunk index
  }
  const whole = [...byFrame.values()].find((f) => f.parts.filter(Boolean).length === f.count);
  assert.ok(whole, 'no whole frame arrived');
  assert.deepEqual(whole.parts.flat(), frame);
}

const tabs = [];
let context;
let page;
try {
  const httpPort = await freePort();
  const httpsPort = await freePort();
  const edgeBind = ['--http-bind', `127.0.0.1:${httpPort}`, '--https-bind', `127.0.0.1:${httpsPort}`];
  if (standalone) {
    await start('standalone', ['standalone', ...edgeBind], ownConfig,
      /WebTransport listener started \(server dispatch\)/);
  } else {
    const ports = {};
    for (const mode of ['subscribe', 'voice', 'video']) {
      ports[mode] = await freePort();
      await start(mode, [mode, '--bind', `127.0.0.1:${ports[mode]}`], ownConfig,
        new RegExp(`${mode} WebTransport server listening`));
    }
    await start('router', ['router', '--api-host', `127.0.0.1:${apiUrl.port}`,
      '--subscribe-host', `127.0.0.1:${ports.subscribe}`, '--voice-host', `127.0.0.1:${ports.voice}`,
      '--video-host', `127.0.0.1:${ports.video}`, ...edgeBind], fs.readFileSync(routerConfig, 'utf8'),
    /WebTransport listener started/);
  }
  grantMedia();
  const tokens = {};
  for (const user of ['user', 'moderator', 'admin']) tokens[user] = await signIn(httpsPort, user);
  const channelUrl = (service, channel = mediaId) =>
    `https://127.0.0.1:${httpsPort}/streaming/v1/${service}/communities/${community}/channels/${base62(channel)}`;
  const join = (tab, service, user, { channel, suffix = '' } = {}) => joinIn(tab,
    { url: channelUrl(service, channel) + suffix, httpPort, token: tokens[user], outcomes: outcomes[service] });

  page = await blankPage('media test');
  context = await launchHeadless(userDataDir);
  for (let i = 0; i < 3; i++) tabs.push(await wiredTab(context, page.url));
  const [a, b, c] = tabs;

  // Voice: both join one session with the codec of the service; 160-byte packets from A reach B
  // with A's connection id and user, and none of them comes back to A.
  const voiceA = await join(a, 'voice', 'user');
  const voiceB = await join(b, 'voice', 'moderator');
  console.log('voice joins', JSON.stringify([voiceA, voiceB]));
  for (const joined of [voiceA, voiceB]) {
    assert.equal(joined.error, undefined);
    assert.equal(joined.tag, 2);  // VoiceSessionJoinSuccess
    assert.equal(joined.codec, 'opus');
  }
  assert.equal(voiceB.sessionId, voiceA.sessionId);
  const packets = await a.evaluate(async () => {
    const sent = [];
    for (let i = 0; i < 10; i++) {
      const audio = Array.from({ length: 160 }, (_, j) => (i * 7 + j) % 256);
      sent.push(audio);
      await window.peer.send(wire.field(3, wire.field(1, audio)));  // VoiceTxPacket{data}
      await new Promise((r) => setTimeout(r, 20));
    }
    return sent;
  });
  const heard = await collect(b, 6, 5000, packets.length, 4);  // VoiceRxPacket, data in field 4
  console.log(`B heard ${heard.length} of ${packets.length} packets`);
  assert.ok(heard.length > 0, 'no audio reached B');
  for (const rx of heard) {
    assert.equal(rx[1], voiceA.connectionId);
    assert.equal(rx.user, 'user');
    assert.ok(packets.some((p) => JSON.stringify(p) === JSON.stringify(rx[4])), 'audio changed on the way');
  }
  assert.deepEqual(await collect(a, 6, 500, 1, 4), []);

  // Video: with A's camera on, its frames reach B.
  const videoA = await join(a, 'video', 'user');
  const videoB = await join(b, 'video', 'moderator');
  console.log('video joins', JSON.stringify([videoA, videoB]));
  for (const joined of [videoA, videoB]) {
    assert.equal(joined.error, undefined);
    assert.equal(joined.tag, 2);  // VideoSessionJoinSuccess
    assert.equal(joined.codec, 'vp09.00.41.08');
  }
  const frame = await sendFrames(a, [[0x22, 0x00]]);  // camera on: the empty field 4
  const chunks = await collect(b, 4, 5000, 15, 4);  // VideoRxPacket, data in field 4
  console.log(`B got ${chunks.length} video chunks`);
  assertFrameRelayed(chunks, videoA.connectionId, frame);

  // Screenshare: B broadcasts; a third page, signed in as "admin", views it on the path that names
  // the broadcaster with "%40" and gets its frames; when B leaves, the viewer is closed.
  const broadcast = await join(b, 'screenshare', 'moderator');
  const viewer = await join(c, 'screenshare', 'admin', { suffix: `/users/moderator%40${domain}` });
  console.log('screenshare joins', JSON.stringify([broadcast, viewer]));
  assert.equal(broadcast.tag, 2);  // ScreenshareSessionStartSuccess
  assert.equal(viewer.tag, 4);  // ScreenshareSessionJoinSuccess
  assert.equal(viewer.sessionId, broadcast.sessionId);
  assert.equal(viewer.broadcaster, `moderator@${domain}`);
  const shared = await sendFrames(b);
  const seen = await collect(c, 3, 5000, 15, 4);  // ScreenshareRxPacket, data in field 4
  console.log(`C got ${seen.length} screenshare chunks`);
  assertFrameRelayed(seen, broadcast.connectionId, shared);
  await b.evaluate(() => window.peer.session.close());
  assert.deepEqual(await c.evaluate(() => window.peer.closed), { closeCode: 1, reason: 'session.leave' });

  if (!standalone) {
    // A backend's close passes through the router as it is: "user" holds no grant on the
    // voice-only channel.
    const denied = await join(a, 'voice', 'user', { channel: voiceOnlyId });
    assert.equal(denied.tag, 5);  // the hang-up
    const close = await a.evaluate(() => window.peer.closed);
    console.log('denied', JSON.stringify([denied, close]));
    assert.deepEqual(close, { closeCode: 403, reason: 'permission.denied' });

    // With the voice backend gone, a subscription session through the router opens while a voice
    // session still waits for its backend.
    children.voice.kill('SIGKILL');
    const opened = await b.evaluate(async ({ voiceUrl, eventsUrl, httpPort, token }) => {
      const serverCertificateHashes = await wire.pinnedHashes(httpPort);
      const voice = new WebTransport(voiceUrl, { serverCertificateHashes });
      let voiceState = 'pending';
      voice.closed.then(() => { voiceState = 'closed'; }, () => { voiceState = 'closed'; });
      try {
        await voice.ready;
        voiceState = voiceState === 'pending' ? 'ready' : voiceState;
        const events = new WebTransport(eventsUrl, { serverCertificateHashes });
        await events.ready;
        const stream = wire.streamPeer(await events.createBidirectionalStream());
        await stream.send(wire.bearer(token));
        const answer = await stream.next();
        events.close();
        return { tag: answer.tag, voiceState };
      } catch (e) {
        return { error: String(e), voiceState };
      } finally {
        try { voice.close(); } catch { /* already gone */ }
      }
    }, { voiceUrl: channelUrl('voice'), eventsUrl: `https://127.0.0.1:${httpsPort}/streaming/v1/events`, httpPort,
      token: tokens.moderator });
    console.log('with voice down', JSON.stringify(opened));
    assert.equal(opened.error, undefined);
    assert.equal(opened.tag, 2);  // SubscribeSuccess
    // The edge accepts the voice session before it tries the backend, and gives it up only when
    // the backend's handshake times out: the subscription did not wait for that.
    assert.equal(opened.voiceState, 'ready');
  }
  if (shot) {
    fs.mkdirSync(path.dirname(shot), { recursive: true });
    await a.screenshot({ path: shot });
  }
} catch (e) {
  console.error(`FAIL: ${e.stack ?? e}`);
  process.exitCode = 1;
} finally {
  if (context) await context.close();
  if (page) page.close();
  for (const child of Object.values(children)) child.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
