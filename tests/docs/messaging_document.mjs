// The served OpenAPI document of a real `vostrel-server api` for the chat and direct-message
// operations: it validates with swagger-parser, lists the thirteen operations of tag "Chat" with
// their ids, texts, parameters, bodies and single 200 response, and the answers of a room's
// creation, read and history match, member for member, the schemas the document gives them.
//   e2e_api_launcher node messaging_document.mjs   (the launcher sets the environment)
import assert from 'node:assert/strict';
import https from 'node:https';
import SwaggerParser from '@apidevtools/swagger-parser';

const base = process.env.VOSTREL_E2E_API_URL;
const admin = process.env.VOSTREL_E2E_ADMIN_TOKEN;
assert.ok(base && admin, 'run through e2e_api_launcher');

function call(method, path, { body, type } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { authorization: `Bearer ${admin}` };
    if (body !== undefined) {
      headers['content-type'] = type ?? 'application/json';
      headers['content-length'] = Buffer.byteLength(body);
    }
    const req = https.request(`${base}${path}`, { method, headers, rejectUnauthorized: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const doc = JSON.parse((await call('GET', '/api/docs/openapi.json')).body);
await SwaggerParser.validate(structuredClone(doc));

const CHAT = '/api/v1/communities/{communityId}/channels/{channelId}/chat/messages';
const DM = '/api/v1/directmessages';
// [operation id, method, path, request ('multipart:<payload schema>', a schema name or null), response (schema, 'bytes' or null), summary, description]
const expected = [
  ['channels_chat_messages_list', 'get', CHAT, null, 'ChatMessageListResponse',
    'List chat messages in a channel.',
    'Same visibility as the channel list (`channel:view`). Returns messages newest-first (max 50 per page; use `?cursor=` for the next page).'],
  ['channels_chat_messages_create', 'post', CHAT, 'multipart:CreateChatMessageRequest', 'CreateChatMessageResponse',
    'Post a chat message in a channel.',
    'Requires `channelChat:postSelf:<communityId>/<channelId>`. Body is `multipart/form-data` with JSON `payload` (`CreateChatMessageRequest`) and an optional `file` attachment. Returns **201** with `messageId`.'],
  ['channels_chat_messages_attachment_get', 'get', `${CHAT}/{messageId}/attachment`, null, 'bytes',
    'Download a chat message attachment.',
    'Same visibility as the channel list (`channel:view`). Returns attachment bytes with the stored `Content-Type` when the message exists and has attachment metadata.'],
  ['channels_chat_messages_update', 'put', `${CHAT}/{messageId}`, 'UpdateChatMessageRequest', 'CreateChatMessageResponse',
    'Edit a chat message in a channel.',
    'Requires `channelChat:editSelf:<communityId>/<channelId>` for own messages or `channelChat:editAny:<communityId>/<channelId>` for any author. Returns **201** with `messageId`.'],
  ['channels_chat_messages_delete', 'delete', `${CHAT}/{messageId}`, null, null,
    'Delete a chat message in a channel.',
    'Requires `channelChat:deleteSelf:<communityId>/<channelId>` or `channelChat:deleteAny:<communityId>/<channelId>`. Returns an empty **200** on success.'],
  ['directmessages_create', 'post', DM, 'CreateDirectMessageRoomRequest', 'DirectMessageRoom',
    'Create a direct-message room.',
    'Requires `directMessage:create:*`. The room owner is always the authenticated caller (not request-supplied). DM rooms support at most 25 users including the owner. Returns **201** with the created room.'],
  ['directmessages_get', 'get', `${DM}/{roomId}`, null, 'DirectMessageRoom',
    'Get a direct-message room by ID.',
    'Requires room ownership or membership. Returns the room, or **404** when not found or inaccessible.'],
  ['directmessages_delete', 'delete', `${DM}/{roomId}`, null, null,
    'Delete a direct-message room.', 'Requires room ownership. Returns an empty **200** on success.'],
  ['directmessages_messages_list', 'get', `${DM}/{roomId}/messages`, null, 'DirectMessageListResponse',
    'List messages in a direct-message room.',
    'Requires room ownership or membership. Returns messages newest-first with cursor pagination (`?cursor=`, `?limit=`).'],
  ['directmessages_messages_create', 'post', `${DM}/{roomId}/messages`, 'multipart:CreateDirectMessageRequest', 'CreateDirectMessageResponse',
    'Post a message in a direct-message room.',
    'Requires room ownership or membership. Body is `multipart/form-data` with JSON `payload` and an optional `file` attachment. Returns **201** with `messageId`.'],
  ['directmessages_messages_update', 'put', `${DM}/{roomId}/messages/{messageId}`, 'UpdateDirectMessageRequest', 'CreateDirectMessageResponse',
    'Edit a direct-message.', 'Requires room ownership. Returns **201** with `messageId` on success.'],
  ['directmessages_messages_delete', 'delete', `${DM}/{roomId}/messages/{messageId}`, null, null,
    'Delete a direct-message.', 'Requires room ownership. Returns an empty **200** on success.'],
  ['directmessages_messages_attachment_get', 'get', `${DM}/{roomId}/messages/{messageId}/attachment`, null, 'bytes',
    'Download a direct-message attachment.',
    'Requires room ownership or membership. Returns attachment bytes when the message exists and has attachment metadata.']
];

const JSON_TYPE = 'application/json; charset=utf-8';
const ref = (name) => ({ $ref: `#/components/schemas/${name}` });
const binary = { type: 'string', format: 'binary' };

function expectedParameters(id, path) {
  const params = [...path.matchAll(/\{(\w+)\}/g)].map(([, name]) => ({
    name, in: 'path', required: true, schema: { type: 'string', format: 'uuid7_base62' }
  }));
  if (id.endsWith('_messages_list')) {
    params.push({ name: 'cursor', in: 'query', required: false, schema: { type: 'string' } });
    params.push({ name: 'limit', in: 'query', required: false, schema: { type: 'integer', format: 'int32' } });
  }
  return params;
}

function expectedBody(request) {
  if (!request) return undefined;
  if (request.startsWith('multipart:')) {
    const schema = { type: 'object', required: ['payload'], properties: { payload: ref(request.slice(10)), file: binary } };
    return { content: { 'multipart/form-data': { schema } }, required: true };
  }
  return { content: { [JSON_TYPE]: { schema: ref(request) } }, required: true };
}

function expectedResponses(response) {
  if (!response) return { 200: { description: '' } };
  if (response === 'bytes') return { 200: { description: '', content: { 'application/octet-stream': { schema: binary } } } };
  return { 200: { description: '', content: { [JSON_TYPE]: { schema: ref(response) } } } };
}

const failures = [];
const check = (what, fn) => {
  try {
    fn();
  } catch (e) {
    failures.push(`${what}: ${e.message}`);
  }
};

for (const [id, method, path, request, response, summary, description] of expected) {
  const op = doc.paths?.[path]?.[method];
  if (!op) {
    failures.push(`${id}: no ${method.toUpperCase()} ${path} in the document`);
    continue;
  }
  check(id, () => {
    assert.equal(op.operationId, id);
    assert.deepEqual(op.tags, ['Chat']);
    assert.equal(op.summary, summary);
    assert.equal(op.description, description);
    assert.deepEqual(op.security, [{ TokenBasedAuth: [] }]);
    assert.deepEqual(op.parameters ?? [], expectedParameters(id, path));
    assert.deepEqual(op.requestBody, expectedBody(request));
    assert.deepEqual(op.responses, expectedResponses(response));
  });
}
const known = new Set(expected.map(([id]) => id));
for (const [path, item] of Object.entries(doc.paths)) {
  for (const [method, op] of Object.entries(item)) {
    if (op.tags?.includes('Chat') && !known.has(op.operationId)) {
      failures.push(`unexpected operation ${op.operationId} (${method.toUpperCase()} ${path}) under Chat`);
    }
  }
}
check('GET on the room-creating path', () => assert.equal(doc.paths[DM].get, undefined));

// An answer matches its schema: required members present, null only where the schema is
// nullable, no member the schema does not name, every value of its schema's type, through
// references, allOf and arrays.
function match(value, schema, where) {
  if (schema.$ref) return match(value, doc.components.schemas[schema.$ref.split('/').pop()], where);
  if (value === null) return assert.equal(schema.nullable, true, `${where} is null but not nullable`);
  for (const part of schema.allOf ?? []) match(value, part, where);
  switch (schema.type) {
    case 'object': {
      assert.equal(typeof value, 'object', `${where} is an object`);
      for (const name of schema.required ?? []) assert.ok(name in value, `${where}.${name} is present`);
      for (const [name, v] of Object.entries(value)) {
        assert.ok(schema.properties?.[name], `${where}.${name} is named by the schema`);
        match(v, schema.properties[name], `${where}.${name}`);
      }
      return;
    }
    case 'array':
      assert.ok(Array.isArray(value), `${where} is an array`);
      value.forEach((v, i) => match(v, schema.items, `${where}[${i}]`));
      return;
    case 'string':
      return assert.equal(typeof value, 'string', `${where} is a string`);
    case 'integer':
      return assert.ok(Number.isInteger(value), `${where} is an integer`);
    case 'boolean':
      return assert.equal(typeof value, 'boolean', `${where} is a boolean`);
    default:
      return undefined;
  }
}
const answerSchema = (path, method) => doc.paths[path][method].responses['200'].content[JSON_TYPE].schema;

const created = await call('POST', DM, { body: JSON.stringify({ name: 'doc room', memberlist: [] }) });
assert.equal(created.status, 201, created.body);
const room = JSON.parse(created.body);
check('directmessages_create answer', () => match(room, answerSchema(DM, 'post'), 'room'));
const got = await call('GET', `${DM}/${room.id}`);
check('directmessages_get answer', () => match(JSON.parse(got.body), answerSchema(`${DM}/{roomId}`, 'get'), 'room'));

const boundary = 'docBoundary42';
const form = [
  `--${boundary}`, 'Content-Disposition: form-data; name="payload"', '', JSON.stringify({ message: { text: 'hi' } }),
  `--${boundary}`, 'Content-Disposition: form-data; name="file"; filename="a.txt"', 'Content-Type: text/plain', '', 'abc',
  `--${boundary}--`, ''
].join('\r\n');
const posted = await call('POST', `${DM}/${room.id}/messages`, { body: form, type: `multipart/form-data; boundary=${boundary}` });
assert.equal(posted.status, 201, posted.body);
check('directmessages_messages_create answer', () =>
  match(JSON.parse(posted.body), answerSchema(`${DM}/{roomId}/messages`, 'post'), 'created'));
const { messageId } = JSON.parse(posted.body);
await call('PUT', `${DM}/${room.id}/messages/${messageId}`, { body: JSON.stringify({ message: { text: 'edited' } }) });
const page = await call('GET', `${DM}/${room.id}/messages`);
check('directmessages_messages_list answer', () => {
  const body = JSON.parse(page.body);
  assert.equal(body.messages.length, 1);
  for (const key of ['dateDeleted', 'deletedBy', 'nextCursor']) assert.ok(key in body.messages[0] || key in body, key);
  match(body, answerSchema(`${DM}/{roomId}/messages`, 'get'), 'page');
});

if (failures.length) {
  console.error(`${failures.length} mismatch(es):\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
console.log(`document valid; ${expected.length} Chat operations and their answers as expected`);
