// Every operation of a real `vostrel-server api` is called, and each answer matches, member for
// member, the schema that the served OpenAPI document gives for it: every required member
// present, every member named in the schema (no other), every value of its schema's type, down
// through references, allOf, arrays and enums, and null only where the schema says nullable. The
// calls include the answers that carry nulls (a last history page, a user without e-mail, a channel
// and a community without description or icon, a channel without live sessions) and the ones that
// fill those members (a page with a further page, live voice, video and screenshare sessions). An
// operation of the document that no call reached fails the run. The answer schemas themselves are
// checked against their definitions first.
//   e2e_api_launcher node answers_match_schemas.mjs   (the launcher sets the environment)
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { generateKeyPairSync, randomUUID, sign } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const base = process.env.VOSTREL_E2E_API_URL;
const admin = process.env.VOSTREL_E2E_ADMIN_TOKEN;
const database = process.env.VOSTREL_E2E_DATABASE_URL;
assert.ok(base && admin && database, 'run through e2e_api_launcher');

function call(method, url, { token, body, raw, type, headers: extra } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { ...extra };
    if (token) headers.authorization = `Bearer ${token}`;
    let data = raw;
    if (body !== undefined) data = JSON.stringify(body);
    if (data !== undefined) {
      headers['content-type'] = type ?? 'application/json';
      headers['content-length'] = Buffer.byteLength(data);
    }
    const target = url.startsWith('https://') ? url : `${base}${url}`;
    const req = https.request(target, { method, headers, rejectUnauthorized: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    if (data !== undefined) req.write(data);
    req.end();
  });
}

// Statements run on the server's database: rows that no REST operation writes (a user of another
// server, live media sessions, which the media services keep).
const sql = (text) => execFileSync('psql', [database, '-v', 'ON_ERROR_STOP=1', '-qAt', '-c', text], { encoding: 'utf8' });

const doc = JSON.parse((await call('GET', '/api/docs/openapi.json')).body);

// The answer schemas as the account, role and server schema definitions give them: each
// property's schema ("string", "string/date-time", a reference "@Name", a list "[@Name]"),
// whether it is required ("!") and whether it is nullable ("?").
const definitions = {
  UserRef: { username: 'string!', homeServer: 'string!' },
  UserProfile: { user: '@UserRef!', description: 'string!', status: '@UserProfileStatus!', avatar: 'string?' },
  User: { username: 'string!', homeServer: 'string!', email: 'string?', dateCreated: 'string/date-time!' },
  UserListResponse: { users: '[@User]!' },
  UserProfileListResponse: { profiles: '[@UserProfile]!' },
  JWT: { token: 'string!', expiresOn: 'string/date-time!', user: '@UserRef!' },
  BearerToken: {
    token: 'string!', expiresOn: 'string/date-time!', refreshToken: 'string!',
    refreshExpiresOn: 'string/date-time!', user: '@UserRef!'
  },
  Permission: { entity: '@PermissionEntity!', action: 'string!', instance: 'string!' },
  ServerRole: {
    type: '@ServerRoleKind!', id: 'string!', name: 'string!', description: 'string?',
    dateCreated: 'string/date-time!', permissions: '[@Permission]!'
  },
  UserAssignedServerRolesResponse: { roles: '[@ServerRole]!' },
  UserEffectivePermissionsResponse: { permissions: '[@Permission]!' },
  ServerInfoResponse: { version: 'string!', domain: 'string!', name: 'string!', description: 'string!' },
  ServerSettingsResponse: { name: 'string!', description: 'string!' }
};
const failures = [];
const shape = (schema) => {
  if (schema.$ref) return '@' + schema.$ref.split('/').pop();
  if (schema.allOf) return schema.allOf.map(shape).join('&') + (schema.nullable ? '?' : '');
  if (schema.type === 'array') return `[${shape(schema.items)}]`;
  return schema.type + (schema.format ? `/${schema.format}` : '') + (schema.nullable ? '?' : '');
};
for (const [name, props] of Object.entries(definitions)) {
  const schema = doc.components?.schemas?.[name];
  const got = {};
  for (const [prop, s] of Object.entries(schema?.properties ?? {})) {
    got[prop] = shape(s) + ((schema.required ?? []).includes(prop) ? '!' : '');
  }
  try {
    assert.deepEqual(got, props);
    assert.equal(schema.type, 'object');
  } catch (e) {
    failures.push(`schema ${name}: ${JSON.stringify(got)} where ${JSON.stringify(props)}`);
  }
}
if (JSON.stringify(doc.components?.schemas?.UserProfileStatus?.enum) !== '["offline","online"]') {
  failures.push('schema UserProfileStatus: not the enum of "offline" and "online"');
}
if (JSON.stringify(doc.components?.schemas?.ServerRoleKind?.enum) !== '["server"]') {
  failures.push('schema ServerRoleKind: not the enum of "server"');
}

// Appends to `errors` every way in which `value` departs from `schema`. Null is a value like any
// other: only a schema marked nullable admits it, whether or not its member is required.
function validate(value, schema, path, errors) {
  if (schema === undefined) {
    errors.push(`${path}: no schema`);
    return;
  }
  if (schema.$ref) {
    const target = doc.components?.schemas?.[schema.$ref.split('/').pop()];
    if (target === undefined) errors.push(`${path}: unresolved ${schema.$ref}`);
    else validate(value, target, path, errors);
    return;
  }
  if (value === null) {
    if (schema.nullable !== true) errors.push(`${path}: null where the schema is not nullable`);
    return;
  }
  for (const part of schema.allOf ?? []) validate(value, part, path, errors);
  if (schema.type === undefined) return;  // any value, or only what allOf says
  switch (schema.type) {
    case 'object': {
      if (typeof value !== 'object' || Array.isArray(value)) {
        errors.push(`${path}: ${JSON.stringify(value)} is not an object`);
        return;
      }
      const props = schema.properties ?? {};
      for (const name of schema.required ?? []) {
        if (!(name in value)) errors.push(`${path}.${name}: required member missing`);
      }
      for (const [name, member] of Object.entries(value)) {
        if (!(name in props)) errors.push(`${path}.${name}: member not in ${schema.title ?? 'the schema'}`);
        else validate(member, props[name], `${path}.${name}`, errors);
      }
      return;
    }
    case 'array':
      if (!Array.isArray(value)) {
        errors.push(`${path}: ${JSON.stringify(value)} is not an array`);
        return;
      }
      value.forEach((item, i) => validate(item, schema.items, `${path}[${i}]`, errors));
      return;
    case 'string':
      if (typeof value !== 'string') errors.push(`${path}: ${JSON.stringify(value)} is not a string`);
      else if (schema.enum && !schema.enum.includes(value)) errors.push(`${path}: "${value}" not in ${schema.enum}`);
      else if (schema.format === 'date-time' && Number.isNaN(Date.parse(value))) errors.push(`${path}: "${value}" is no date-time`);
      else if (schema.format === 'uuid' && !/^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$/.test(value)) errors.push(`${path}: "${value}" is no uuid`);
      return;
    case 'integer':
      if (!Number.isInteger(value)) errors.push(`${path}: ${JSON.stringify(value)} is not an integer`);
      else if (schema.format?.startsWith('uint') && value < 0) errors.push(`${path}: ${value} is negative`);
      return;
    case 'boolean':
      if (typeof value !== 'boolean') errors.push(`${path}: ${JSON.stringify(value)} is not a boolean`);
      return;
    default:
      errors.push(`${path}: schema type ${schema.type} not handled by this check`);
  }
}

// The document's answers that carried a null, by "operation.member path", to show that the null
// cases were met.
const nullsSeen = new Set();
function noteNulls(value, path) {
  if (value === null) nullsSeen.add(path.replace(/\[\d+\]/g, '[]'));
  else if (Array.isArray(value)) value.forEach((v, i) => noteNulls(v, `${path}[${i}]`));
  else if (typeof value === 'object') for (const [k, v] of Object.entries(value)) noteNulls(v, `${path}.${k}`);
}

const checked = new Set();
// Calls the operation and checks its answer against the document's schema of that answer.
async function expectAnswer(method, template, path, options = {}) {
  const op = doc.paths?.[template]?.[method.toLowerCase()];
  if (!op) {
    failures.push(`${method} ${template}: not in the document`);
    return undefined;
  }
  const res = await call(method, path, { token: admin, ...options });
  const documented = op.responses?.[String(res.status)] ?? (res.status < 300 ? op.responses?.['200'] : undefined);
  if (res.status >= 300 || !documented) {
    failures.push(`${op.operationId}: answered ${res.status} ${res.body}`);
    return undefined;
  }
  checked.add(op.operationId);
  const content = Object.entries(documented.content ?? {});
  const media = content.find(([type]) => type.startsWith('application/json'))?.[1];
  if (!media) {
    if (content.length === 0 && res.body !== '') failures.push(`${op.operationId}: a body where the document has none: ${res.body}`);
    return res.body;
  }
  const value = JSON.parse(res.body);
  const errors = [];
  validate(value, media.schema, op.operationId, errors);
  failures.push(...errors);
  noteNulls(value, op.operationId);
  return value;
}
const get = (template, path = template, options = {}) => expectAnswer('GET', template, path, options);
const put = (template, path, body, options = {}) => expectAnswer('PUT', template, path, { body, ...options });
const post = (template, path, body, options = {}) => expectAnswer('POST', template, path, { body, ...options });
const patch = (template, path, body, options = {}) => expectAnswer('PATCH', template, path, { body, ...options });
const del = (template, path, options = {}) => expectAnswer('DELETE', template, path, options);

// A multipart body with the JSON part `payload` and a small text file.
function multipart(payload) {
  const boundary = `doc${randomUUID()}`;
  const raw = [
    `--${boundary}`, 'Content-Disposition: form-data; name="payload"', '', JSON.stringify(payload),
    `--${boundary}`, 'Content-Disposition: form-data; name="file"; filename="a.txt"', 'Content-Type: text/plain', '', 'abc',
    `--${boundary}--`, ''
  ].join('\r\n');
  return { raw, type: `multipart/form-data; boundary=${boundary}` };
}

const b64url = (data) => Buffer.from(data).toString('base64url');
// A DPoP proof for POST `url` with a fresh P-256 key.
function dpopProof(url) {
  const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const { kty, crv, x, y } = publicKey.export({ format: 'jwk' });
  const header = b64url(JSON.stringify({ typ: 'dpop+jwt', alg: 'ES256', jwk: { kty, crv, x, y } }));
  const claims = b64url(JSON.stringify({ jti: randomUUID(), htm: 'POST', htu: url, iat: Math.floor(Date.now() / 1000) }));
  const signature = sign('sha256', Buffer.from(`${header}.${claims}`), { key: privateKey, dsaEncoding: 'ieee-p1363' });
  return `${header}.${claims}.${b64url(signature)}`;
}

const stamp = Date.now().toString(36);
const me = await get('/api/v1/users/me');
assert.ok(me, `users_me failed: ${failures.join('\n')}`);
const adminRef = { username: me.username, homeServer: me.homeServer };
const refText = (ref) => encodeURIComponent(`${ref.username}@${ref.homeServer}`);

// A user of this server with its access token (through login and refresh).
async function newUser(label) {
  const username = `${label}${stamp}`;
  const user = await post('/api/v1/users', '/api/v1/users', { username, password: 'password1', email: `${username}@example.org` });
  assert.ok(user, `user creation failed: ${failures.join('\n')}`);
  const login = await post('/auth/login', '/auth/login', { username, password: 'password1' }, { token: undefined });
  const bearer = login && (await post('/auth/refresh', '/auth/refresh', { token: login.token }, { token: undefined }));
  assert.ok(bearer, `sign-in of ${username} failed: ${failures.join('\n')}`);
  return { ref: { username: user.username, homeServer: user.homeServer }, token: bearer.token, refresh: bearer.refreshToken };
}

// ---- accounts, sessions, discovery, server, search ----
const user = await newUser('schema');
const ref = refText(user.ref);
// As the edge forwards it: the proof names the URL the client called.
const dpop = await post('/auth/dpop', '/auth/dpop', { token: user.refresh },
  { token: undefined, headers: { dpop: dpopProof(`${base}/auth/dpop`), 'x-forwarded-proto': 'https' } });
await get('/.well-known/openid-configuration');
await get('/.well-known/jwks.json');
await get('/api/v1/users');
await get('/api/v1/users/me/permissions');
await get('/api/v1/users/me/profile');
await get('/api/v1/users/profiles');
await get('/api/v1/users/{userRef}', `/api/v1/users/${ref}`);
await get('/api/v1/users/{userRef}/profile', `/api/v1/users/${ref}/profile`);
await get('/api/v1/users/{userRef}/roles', `/api/v1/users/${ref}/roles`);
await put('/api/v1/users/{userRef}/profile', `/api/v1/users/${ref}/profile`, { description: 'checked' });
await put('/api/v1/users/{userRef}/roles', `/api/v1/users/${ref}/roles`, { roleIds: [] });
await put('/api/v1/users/{userRef}', `/api/v1/users/${ref}`, { email: `${user.ref.username}2@example.org` });
await put('/api/v1/users/{userRef}/password', `/api/v1/users/${ref}/password`, { password: 'password2' });
await put('/api/v1/users/me/profile', '/api/v1/users/me/profile', { description: 'admin profile' });
await put('/api/v1/users/me', '/api/v1/users/me', { email: `${user.ref.username}3@example.org` }, { token: user.token });
await put('/api/v1/users/me/password', '/api/v1/users/me/password', { password: 'password3' }, { token: user.token });
await get('/api/v1/server/info');
await get('/api/v1/server/settings');
await patch('/api/v1/server/settings', '/api/v1/server/settings', { description: 'checked against its schema' });
await get('/api/v1/search/users', `/api/v1/search/users?query=${user.ref.username}`);
await get('/api/v1/search/profiles', `/api/v1/search/profiles?query=${user.ref.username}`);
await get('/api/v1/search/communities', '/api/v1/search/communities?query=a');

// A user of another server has no e-mail address.
const foreign = { username: `far${stamp}`, homeServer: 'peer.example' };
sql(`INSERT INTO users (username, home_server, date_created) VALUES ('${foreign.username}', '${foreign.homeServer}', now())`);
await get('/api/v1/users/{userRef}', `/api/v1/users/${refText(foreign)}`);
await get('/api/v1/users', '/api/v1/users');

// ---- server roles ----
const roles = await get('/api/v1/roles');
const role = await post('/api/v1/roles', '/api/v1/roles', { name: `role${stamp}`, permissions: [] });
if (role) {
  const R = `/api/v1/roles/${role.id}`;
  await get('/api/v1/roles/{roleId}', R);
  await put('/api/v1/roles/{roleId}', R, { name: `role${stamp}b`, description: 'described', permissions: [] });
  await put('/api/v1/roles/{roleId}/users/{userRef}', `${R}/users/${ref}`);
  await del('/api/v1/roles/{roleId}', R);
}

// ---- communities, members, community roles ----
const C = '/api/v1/communities/{communityId}';
const community = await post('/api/v1/communities', '/api/v1/communities',
  { name: `community${stamp}`, isPrivate: false, allowsJoinRequests: true, owner: adminRef });
assert.ok(community, `community creation failed: ${failures.join('\n')}`);
const K = `/api/v1/communities/${community.id}`;
await get('/api/v1/communities');
await get(C, K);
await put(C, K, { name: `community${stamp}`, isPrivate: false, allowsJoinRequests: true, owner: adminRef });
await get('/api/v1/users/me/communities');
await put(`${C}/members/{userRef}`, `${K}/members/${ref}`);
await get(`${C}/members`, `${K}/members`);
await get(`${C}/members/{userRef}/roles`, `${K}/members/${ref}/roles`);
await put(`${C}/members/{userRef}/roles`, `${K}/members/${ref}/roles`, { roleIds: [] });
await get(`${C}/roles`, `${K}/roles`);
const defaultRole = await get(`${C}/roles/_default`, `${K}/roles/_default`);
if (defaultRole) {
  await put(`${C}/roles/_default`, `${K}/roles/_default`, { name: defaultRole.name, permissions: defaultRole.permissions });
}
const communityRole = await post(`${C}/roles`, `${K}/roles`, { name: `crole${stamp}`, permissions: [] });
if (communityRole) {
  const CR = `${K}/roles/${communityRole.id}`;
  await get(`${C}/roles/{roleId}`, CR);
  await put(`${C}/roles/{roleId}`, CR, { name: `crole${stamp}b`, description: 'described', permissions: [] });
  await put(`${C}/roles/{roleId}/users/{userRef}`, `${CR}/users/${ref}`);
  await del(`${C}/roles/{roleId}`, CR);
}

// ---- recruitment: an invite accepted, an invite withdrawn, a request refused, a request withdrawn ----
const invited = await newUser('invited');
const uninvited = await newUser('uninvited');
const asking = await newUser('asking');
const withdrawing = await newUser('withdrawing');
const invite = await post(`${C}/recruitment/invites`, `${K}/recruitment/invites`, { user: invited.ref });
await get(`${C}/recruitment/invites`, `${K}/recruitment/invites`);
if (invite) {
  await get(`${C}/recruitment/invites/{inviteId}`, `${K}/recruitment/invites/${invite.id}`);
  const mine = (p = '') => `/api/v1/users/me/recruitment/invites${p}`;
  await get(mine(), mine(), { token: invited.token });
  await get(mine('/{inviteId}'), mine(`/${invite.id}`), { token: invited.token });
  await put(mine('/{inviteId}'), mine(`/${invite.id}`), { state: 'ACCEPTED' }, { token: invited.token });
}
const dropped = await post(`${C}/recruitment/invites`, `${K}/recruitment/invites`, { user: uninvited.ref });
if (dropped) await del(`${C}/recruitment/invites/{inviteId}`, `${K}/recruitment/invites/${dropped.id}`);
const request = await post(`${C}/recruitment/requests`, `${K}/recruitment/requests`, undefined, { token: asking.token });
await get(`${C}/recruitment/requests`, `${K}/recruitment/requests`);
if (request) {
  const mine = (p = '') => `/api/v1/users/me/recruitment/requests${p}`;
  await get(mine(), mine(), { token: asking.token });
  await get(mine('/{requestId}'), mine(`/${request.id}`), { token: asking.token });
  await get(`${C}/recruitment/requests/{requestId}`, `${K}/recruitment/requests/${request.id}`);
  await put(`${C}/recruitment/requests/{requestId}`, `${K}/recruitment/requests/${request.id}`, { state: 'REJECTED' });
}
const withdrawn = await post(`${C}/recruitment/requests`, `${K}/recruitment/requests`, undefined, { token: withdrawing.token });
if (withdrawn) {
  await del('/api/v1/users/me/recruitment/requests/{requestId}', `/api/v1/users/me/recruitment/requests/${withdrawn.id}`,
    { token: withdrawing.token });
}

// ---- channels, their live sessions and their chat ----
const CH = `${C}/channels/{channelId}`;
const channelName = `channel${stamp}`;
const channel = await post(`${C}/channels`, `${K}/channels`,
  { name: channelName, public: true, capabilities: ['voice', 'video', 'screenshare'] });
assert.ok(channel, `channel creation failed: ${failures.join('\n')}`);
const H = `${K}/channels/${channel.id}`;
await get(`${C}/channels`, `${K}/channels`);
await put(CH, H, { name: channelName, public: true, capabilities: ['voice', 'video', 'screenshare'] });
await get(`${CH}/members`, `${H}/members`);
await get(`${CH}/voice/participants`, `${H}/voice/participants`);
await get(`${CH}/video/participants`, `${H}/video/participants`);
await get(`${CH}/screenshare/users`, `${H}/screenshare/users`);

// Live voice, video and screenshare sessions as the media services record them: the admin speaks,
// films and shares; the first user watches.
const adminText = `${adminRef.username}@${adminRef.homeServer}`;
const userText = `${user.ref.username}@${user.ref.homeServer}`;
const [voice, video, share] = [randomUUID(), randomUUID(), randomUUID()];
const later = "now() + interval '1 hour'";
const ofChannel = `FROM channels WHERE name = '${channelName}'`;
sql(`
  INSERT INTO live_users (user_ref, username, home_server, expires_on) VALUES
    ('${adminText}', '${adminRef.username}', '${adminRef.homeServer}', ${later}),
    ('${userText}', '${user.ref.username}', '${user.ref.homeServer}', ${later});
  INSERT INTO live_voice_sessions (session_id, community_id, channel_id, instance_id, expires_on)
    SELECT '${voice}', community_id, id, 'docs', ${later} ${ofChannel};
  INSERT INTO live_voice_session_participants (user_ref, session_id, date_joined, muted, deafened, connection_id, expires_on)
    VALUES ('${adminText}', '${voice}', now(), false, true, 'voice-connection', ${later});
  INSERT INTO live_video (channel_id, session_id, community_id, instance_id, expires_on)
    SELECT id, '${video}', community_id, 'docs', ${later} ${ofChannel};
  INSERT INTO live_video_session_participants (user_ref, session_id, date_joined, connection_id, camera_enabled, expires_on)
    VALUES ('${adminText}', '${video}', now(), 'video-connection', true, ${later});
  INSERT INTO live_screenshare (community_id, channel_id, broadcaster_user_ref, session_id, instance_id, broadcaster_connection_id, expires_on)
    SELECT community_id, id, '${adminText}', '${share}', 'docs', 'share-connection', ${later} ${ofChannel};
  INSERT INTO live_screenshare_session_participants
      (user_ref, session_id, community_id, channel_id, broadcaster_user_ref, role, date_joined, connection_id, expires_on)
    SELECT '${adminText}', '${share}'::uuid, community_id, id, '${adminText}', 'broadcaster', now(), 'share-connection', ${later} ${ofChannel}
    UNION ALL
    SELECT '${userText}', '${share}'::uuid, community_id, id, '${adminText}', 'viewer', now(), 'watch-connection', ${later} ${ofChannel};
`);
const live = await get(CH, H);
if (live) {
  failures.push(...['voice', 'video'].filter((k) => live.sessions?.[k] === null).map((k) => `channels_get: no live ${k} session`));
  if (!live.sessions?.screenshares?.[0]?.viewers?.length) failures.push('channels_get: no live screenshare with a viewer');
}
await get(`${CH}/voice/participants`, `${H}/voice/participants`);
await get(`${CH}/video/participants`, `${H}/video/participants`);
await get(`${CH}/screenshare/users`, `${H}/screenshare/users`);
await get(`${CH}/screenshare/users/{userRef}`, `${H}/screenshare/users/${encodeURIComponent(adminText)}`);
await get(`${CH}/screenshare/users/{userRef}/viewers`, `${H}/screenshare/users/${encodeURIComponent(adminText)}/viewers`);
sql(`DELETE FROM live_users WHERE user_ref IN ('${adminText}', '${userText}');
     DELETE FROM live_voice_sessions WHERE session_id = '${voice}'; DELETE FROM live_video WHERE session_id = '${video}';
     DELETE FROM live_screenshare WHERE session_id = '${share}';`);

const M = `${CH}/chat/messages`;
const first = await expectAnswer('POST', M, `${H}/chat/messages`, multipart({ message: { text: 'first' } }));
const second = await expectAnswer('POST', M, `${H}/chat/messages`, multipart({ message: { text: 'second' } }));
if (first && second) {
  const page = await get(M, `${H}/chat/messages?limit=1`);
  if (page && page.nextCursor === null) failures.push('channels_chat_messages_list: a first page of one without a next page');
  if (page?.nextCursor) await get(M, `${H}/chat/messages?limit=1&cursor=${encodeURIComponent(page.nextCursor)}`);
  await put(`${M}/{messageId}`, `${H}/chat/messages/${second.messageId}`, { message: { text: 'edited' } });
  await get(`${M}/{messageId}/attachment`, `${H}/chat/messages/${second.messageId}/attachment`);
  await patch('/api/v1/users/me/channels/read', '/api/v1/users/me/channels/read',
    { updates: [{ communityId: community.id, channelId: channel.id, lastReadMessageId: first.messageId }] });
  await get('/api/v1/users/me/channels/unread');
  await del(`${M}/{messageId}`, `${H}/chat/messages/${first.messageId}`);
  await get(M, `${H}/chat/messages`);
}

// ---- direct messages ----
const DM = '/api/v1/directmessages';
const room = await post(DM, DM, { name: `room${stamp}`, memberlist: [user.ref] });
if (room) {
  const D = `${DM}/${room.id}`;
  await get(`${DM}/{roomId}`, D);
  await get('/api/v1/users/me/directmessages');
  const posted = await expectAnswer('POST', `${DM}/{roomId}/messages`, `${D}/messages`, multipart({ message: { text: 'hi' } }));
  if (posted) {
    await put(`${DM}/{roomId}/messages/{messageId}`, `${D}/messages/${posted.messageId}`, { message: { text: 'edited' } });
    await get(`${DM}/{roomId}/messages/{messageId}/attachment`, `${D}/messages/${posted.messageId}/attachment`);
    await get(`${DM}/{roomId}/messages`, `${D}/messages`);
    await patch('/api/v1/users/me/directmessages/read', '/api/v1/users/me/directmessages/read',
      { updates: [{ roomId: room.id, lastReadMessageId: posted.messageId }] });
    await get('/api/v1/users/me/directmessages/unread', '/api/v1/users/me/directmessages/unread', { token: user.token });
    await del(`${DM}/{roomId}/messages/{messageId}`, `${D}/messages/${posted.messageId}`);
  }
  await del(`${DM}/{roomId}`, D);
}

// ---- federation, with a small peer server for the server-to-server operations ----
const peerDir = mkdtempSync(path.join(tmpdir(), 'vostrel-docs-peer-'));
const peerScript = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'federation', 'peer.py');
const peer = spawn('/usr/bin/python3', [peerScript, peerDir], { stdio: 'ignore' });
try {
  for (let i = 0; i < 300 && !existsSync(path.join(peerDir, 'port')); ++i) await new Promise((r) => setTimeout(r, 50));
  const domain = `localhost:${readFileSync(path.join(peerDir, 'port'), 'utf8').trim()}`;
  const F = '/api/v1/federatedServers/{serverDomain}';
  const P = `/api/v1/federatedServers/${domain}`;
  await put(F, P, { tlsKey: readFileSync(path.join(peerDir, 'cert.pem'), 'utf8'), defaultRole: roles?.roles?.[0]?.id });
  await get(F, P);
  await get('/api/v1/federatedServers');
  await put(`${F}/inbound`, `${P}/inbound`, { action: 'FEDERATE' });
  const peerToken = (await call('GET', `https://${domain}/_control/token?key=a&iss=${domain}`)).body;
  const A = '/auth/federation/{serverDomain}';
  await get(A, `/auth/federation/${domain}`, { token: peerToken });
  await put(`${A}/events`, `/auth/federation/${domain}/events`,
    { eventType: 'UserProfileUpdated', payload: { user: { username: 'alice', homeServer: domain } } }, { token: peerToken });
  await put(`${F}/outbound`, `${P}/outbound`, { action: 'SUSPEND' });
  await get('/api/v1/federation');
  await put(`${F}/inbound`, `${P}/inbound`, { action: 'SUSPEND' });
  await del(F, P);
} finally {
  peer.kill();
  rmSync(peerDir, { recursive: true, force: true });
}

// ---- endings ----
await del(CH, H);
await del(`${C}/members/{userRef}`, `${K}/members/${ref}`);
await del(C, K);
await del('/api/v1/users/{userRef}', `/api/v1/users/${refText(uninvited.ref)}`);
await post('/auth/logout', '/auth/logout', { token: dpop?.refreshToken ?? user.refresh }, { token: undefined });

// The null cases: each of these members was written as null by at least one answer.
for (const expected of [
  'users_get.email', 'users_list.users[].email', 'communities_create.description', 'communities_create.icon',
  'channels_create.description', 'channels_create.sessions.voice', 'channels_create.sessions.video',
  'channels_chat_messages_list.nextCursor', 'directmessages_messages_list.nextCursor', 'users_me_profile_get.avatar'
]) {
  if (!nullsSeen.has(expected)) failures.push(`no answer wrote ${expected} as null`);
}
for (const item of Object.values(doc.paths)) {
  for (const op of Object.values(item)) if (!checked.has(op.operationId)) failures.push(`${op.operationId}: not called`);
}

if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`${checked.size} operations answered as their schemas say`);
