// Every answer of the accounts, server and search operations of a real `vostrel-server api`
// matches, member for member, the schema that the served OpenAPI document gives for it: every
// required member present and not null, every member named in the schema (no other), every
// value of its schema's type, down through references, arrays and enums. The answer schemas
// themselves are checked against their definitions first.
//   e2e_api_launcher node answers_match_schemas.mjs   (the launcher sets the environment)
import assert from 'node:assert/strict';
import https from 'node:https';

const base = process.env.VOSTREL_E2E_API_URL;
const admin = process.env.VOSTREL_E2E_ADMIN_TOKEN;
assert.ok(base && admin, 'run through e2e_api_launcher');

function call(method, path, { token, body } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (token) headers.authorization = `Bearer ${token}`;
    let data;
    if (body !== undefined) {
      data = JSON.stringify(body);
      headers['content-type'] = 'application/json';
      headers['content-length'] = Buffer.byteLength(data);
    }
    const req = https.request(`${base}${path}`, { method, headers, rejectUnauthorized: false }, (res) => {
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

const doc = JSON.parse((await call('GET', '/api/docs/openapi.json')).body);

// The answer schemas as the account, role and server schema definitions give them: each
// property's schema ("string", "string/date-time", a reference "@Name", a list "[@Name]") and
// whether it is required ("!").
const definitions = {
  UserRef: { username: 'string!', homeServer: 'string!' },
  UserProfile: { user: '@UserRef!', description: 'string!', status: '@UserProfileStatus!', avatar: 'string' },
  User: { username: 'string!', homeServer: 'string!', email: 'string', dateCreated: 'string/date-time!' },
  UserListResponse: { users: '[@User]!' },
  UserProfileListResponse: { profiles: '[@UserProfile]!' },
  JWT: { token: 'string!', expiresOn: 'string/date-time!', user: '@UserRef!' },
  BearerToken: {
    token: 'string!', expiresOn: 'string/date-time!', refreshToken: 'string!',
    refreshExpiresOn: 'string/date-time!', user: '@UserRef!'
  },
  Permission: { entity: '@PermissionEntity!', action: 'string!', instance: 'string!' },
  ServerRole: {
    type: '@ServerRoleKind!', id: 'string!', name: 'string!', description: 'string',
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
  if (schema.type === 'array') return `[${shape(schema.items)}]`;
  return schema.type + (schema.format ? `/${schema.format}` : '');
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

function resolve(schema) {
  while (schema && schema.$ref) schema = doc.components.schemas[schema.$ref.split('/').pop()];
  return schema;
}

// Appends to `errors` every way in which `value` departs from `schema`. A member left out of
// "required" may also be written as null (the answers write an absent optional so).
function validate(value, schemaOrRef, path, errors) {
  const schema = resolve(schemaOrRef);
  if (schema === undefined) {
    errors.push(`${path}: unresolved schema ${JSON.stringify(schemaOrRef)}`);
    return;
  }
  if (!schema.type) return;  // any value
  if (value === null) {
    errors.push(`${path}: null where ${schema.type} is required`);
    return;
  }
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
        if (!(name in props)) {
          errors.push(`${path}.${name}: member not in ${schema.title ?? 'the schema'}`);
        } else if (member === null && !(schema.required ?? []).includes(name)) {
          continue;
        } else {
          validate(member, props[name], `${path}.${name}`, errors);
        }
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

const checked = new Set();
// Calls the operation and checks its answer against the document's schema of that answer.
async function expectAnswer(method, template, path, options = {}) {
  const op = doc.paths?.[template]?.[method.toLowerCase()];
  if (!op) {
    failures.push(`${method} ${template}: not in the document`);
    return undefined;
  }
  const res = await call(method, path, options);
  const documented = op.responses?.[String(res.status)] ?? (res.status < 300 ? op.responses?.['200'] : undefined);
  if (res.status >= 300 || !documented) {
    failures.push(`${op.operationId}: answered ${res.status} ${res.body}`);
    return undefined;
  }
  checked.add(op.operationId);
  const media = Object.entries(documented.content ?? {}).find(([type]) => type.startsWith('application/json'))?.[1];
  if (!media) {
    if (res.body !== '') failures.push(`${op.operationId}: a body where the document has none: ${res.body}`);
    return undefined;
  }
  const value = JSON.parse(res.body);
  const errors = [];
  validate(value, media.schema, op.operationId, errors);
  failures.push(...errors);
  return value;
}

const stamp = Date.now().toString(36);
const name = `schema${stamp}`;
const created = await expectAnswer('POST', '/api/v1/users', '/api/v1/users', {
  token: admin,
  body: { username: name, password: 'password1', email: `${name}@example.org` }
});
assert.ok(created, `user creation failed: ${failures.join('\n')}`);
const ref = encodeURIComponent(`${created.username}@${created.homeServer}`);

const login = await expectAnswer('POST', '/auth/login', '/auth/login', { body: { username: name, password: 'password1' } });
if (login) await expectAnswer('POST', '/auth/refresh', '/auth/refresh', { body: { token: login.token } });

const get = (template, path = template) => expectAnswer('GET', template, path, { token: admin });
await get('/api/v1/users');
await get('/api/v1/users/me');
await get('/api/v1/users/me/permissions');
await get('/api/v1/users/me/profile');
await get('/api/v1/users/me/communities');
await get('/api/v1/users/me/directmessages');
await get('/api/v1/users/me/channels/unread');
await get('/api/v1/users/me/directmessages/unread');
await get('/api/v1/users/profiles');
await get('/api/v1/users/{userRef}', `/api/v1/users/${ref}`);
await get('/api/v1/users/{userRef}/profile', `/api/v1/users/${ref}/profile`);
await get('/api/v1/users/{userRef}/roles', `/api/v1/users/${ref}/roles`);
const put = (template, path, body) => expectAnswer('PUT', template, path, { token: admin, body });
await put('/api/v1/users/{userRef}/profile', `/api/v1/users/${ref}/profile`, { description: 'checked' });
await put('/api/v1/users/{userRef}/roles', `/api/v1/users/${ref}/roles`, { roleIds: [] });
await put('/api/v1/users/{userRef}', `/api/v1/users/${ref}`, { email: `${name}2@example.org` });
await put('/api/v1/users/{userRef}/password', `/api/v1/users/${ref}/password`, { password: 'password2' });
await put('/api/v1/users/me/profile', '/api/v1/users/me/profile', { description: 'admin profile' });
await get('/api/v1/server/info');
await get('/api/v1/server/settings');
await expectAnswer('PATCH', '/api/v1/server/settings', '/api/v1/server/settings', {
  token: admin,
  body: { description: 'checked against its schema' }
});
await get('/api/v1/search/users', `/api/v1/search/users?query=${name}`);
await get('/api/v1/search/profiles', `/api/v1/search/profiles?query=${name}`);
await get('/api/v1/search/communities', '/api/v1/search/communities?query=a');

if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`${checked.size} operations answered as their schemas say: ${[...checked].join(', ')}`);
