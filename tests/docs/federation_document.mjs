// The served OpenAPI document of a real `vostrel-server api`: it validates with swagger-parser,
// carries the nine Federation operations and their fifteen schema objects as published, and the
// answers of the administration operations match their schema objects.
//   e2e_api_launcher node federation_document.mjs   (the launcher sets VOSTREL_E2E_API_URL)
import assert from 'node:assert/strict';
import https from 'node:https';
import SwaggerParser from '@apidevtools/swagger-parser';
import Ajv from 'ajv';

const base = process.env.VOSTREL_E2E_API_URL;
const token = process.env.VOSTREL_E2E_ADMIN_TOKEN;
assert.ok(base && token, 'VOSTREL_E2E_API_URL and VOSTREL_E2E_ADMIN_TOKEN are set (run through e2e_api_launcher)');

function call(method, path, body) {
  return new Promise((resolve, reject) => {
    const req = https.request(`${base}${path}`, {
      method,
      rejectUnauthorized: false,
      headers: { authorization: `Bearer ${token}`, ...(body ? { 'content-type': 'application/json' } : {}) }
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const doc = JSON.parse((await call('GET', '/api/docs/openapi.json')).body);
await SwaggerParser.validate(structuredClone(doc));

const failures = [];
const check = (what, fn) => {
  try {
    fn();
  } catch (e) {
    failures.push(`${what}: ${e.message}`);
  }
};

const JSON_TYPE = 'application/json; charset=utf-8';
const ref = (name) => ({ schema: { $ref: `#/components/schemas/${name}` } });
const DOMAIN = [{ name: 'serverDomain', in: 'path', required: true, schema: { type: 'string' } }];
const ADMIN = 'Requires `federatedServer:create:*`.';
const PEER = 'No user permission. Requires a server JWT signed by `{serverDomain}`.';

// [id, method, path, parameters, request, response, secured, summary, description]
const operations = [
  ['federation_public_list', 'get', '/api/v1/federation', [], null, 'FederationPublicListResponse', true,
    'List federated servers visible to clients.',
    'Bearer token only (no additional permission). Returns validated advertised servers with public-safe fields.'],
  ['federated_servers_list', 'get', '/api/v1/federatedServers', [], null, 'FederatedServerListResponse', true,
    'List federated servers.', 'Requires `federatedServer:view:*`.'],
  ['federated_servers_get', 'get', '/api/v1/federatedServers/{serverDomain}', DOMAIN, null, 'FederatedServerDetail', true,
    'Get a federated server.', 'Requires `federatedServer:view:*`.'],
  ['federated_servers_put', 'put', '/api/v1/federatedServers/{serverDomain}', DOMAIN, 'UpsertFederatedServerRequest',
    'FederatedServerDetail', true, 'Create or update a federated server config.', ADMIN],
  ['federated_servers_inbound_put', 'put', '/api/v1/federatedServers/{serverDomain}/inbound', DOMAIN,
    'FederatedServerInboundActionRequest', 'FederatedServerDetail', true, 'Perform an inbound federation action.', ADMIN],
  ['federated_servers_outbound_put', 'put', '/api/v1/federatedServers/{serverDomain}/outbound', DOMAIN,
    'FederatedServerOutboundActionRequest', 'FederatedServerDetail', true, 'Perform an outbound federation action.', ADMIN],
  ['federated_servers_delete', 'delete', '/api/v1/federatedServers/{serverDomain}', DOMAIN, null, null, true,
    'Delete a federated server.', 'Requires `federatedServer:delete:*`.'],
  ['federation_status', 'get', '/auth/federation/{serverDomain}', DOMAIN, null, 'FederationStatusResponse', false,
    'Federation status for reciprocal checks.', PEER],
  ['federation_events', 'put', '/auth/federation/{serverDomain}/events', DOMAIN, 'FederationEventRequest', null, false,
    'Receive federation events from a trusted remote server.', PEER]
];

for (const [id, method, path, parameters, request, response, secured, summary, description] of operations) {
  const op = doc.paths?.[path]?.[method];
  if (!op) {
    failures.push(`${id}: no ${method.toUpperCase()} ${path} in the document`);
    continue;
  }
  check(id, () => {
    assert.equal(op.operationId, id);
    assert.deepEqual(op.tags, ['Federation']);
    assert.equal(op.summary, summary);
    assert.equal(op.description, description);
    assert.deepEqual(op.security, secured ? [{ TokenBasedAuth: [] }] : undefined);
    assert.deepEqual(op.parameters ?? [], parameters);
    assert.deepEqual(op.requestBody, request ? { content: { [JSON_TYPE]: ref(request) }, required: true } : undefined);
    assert.deepEqual(op.responses, { 200: response ? { description: '', content: { [JSON_TYPE]: ref(response) } } : { description: '' } });
  });
}
check('methods on the record path', () =>
  assert.deepEqual(Object.keys(doc.paths['/api/v1/federatedServers/{serverDomain}']), ['get', 'put', 'delete']));
check('only PUT on the inbound path', () =>
  assert.deepEqual(Object.keys(doc.paths['/api/v1/federatedServers/{serverDomain}/inbound']), ['put']));

const schemas = doc.components.schemas;
const id = { type: 'string', description: 'Base62-encoded UUID (u128 from RFC UUID wire bytes, MSB first).' };
const port = { type: 'integer', format: 'uint16' };
const object = (name, description, required, properties) =>
  ({ type: 'object', title: name, description, ...(required.length ? { required } : {}), properties });
const refTo = (name) => ({ $ref: `#/components/schemas/${name}` });
const expectedSchemas = {
  FederatedServerDetail: object('FederatedServerDetail', 'Admin detail view of a federated server.',
    ['domain', 'inbound', 'outbound', 'dateCreated', 'dateUpdated'], {
      domain: { type: 'string' },
      port: { ...port, nullable: true },
      tlsKey: { type: 'string', nullable: true },
      defaultRole: { type: 'string', nullable: true, description: id.description },
      inbound: refTo('FederatedServerInbound'),
      outbound: refTo('FederatedServerOutbound'),
      jwksHash: { type: 'string', nullable: true },
      dateCreated: { type: 'string', format: 'date-time' },
      dateUpdated: { type: 'string', format: 'date-time' }
    }),
  FederatedServerInbound: object('FederatedServerInbound', 'Inbound federation status for a federated server.',
    ['state'], { state: refTo('FederatedServerInboundState') }),
  FederatedServerOutbound: object('FederatedServerOutbound', 'Outbound federation status for a federated server.',
    ['state'], { state: refTo('FederatedServerOutboundState') }),
  FederatedServerInboundState: { type: 'string', description: 'Inbound trusted issuer state.', enum: ['PENDING', 'FEDERATED', 'SUSPENDED'] },
  FederatedServerOutboundState: { type: 'string', description: 'Outbound advertised server state.', enum: ['UNVALIDATED', 'VALIDATED', 'SUSPENDED'] },
  UpsertFederatedServerRequest: object('UpsertFederatedServerRequest', 'Body for `PUT /api/v1/federatedServers/{serverDomain}`.',
    [], { port, tlsKey: { type: 'string' }, defaultRole: id }),
  FederatedServerInboundAction: { type: 'string', description: 'Action for `PUT /api/v1/federatedServers/{serverDomain}/inbound`.', enum: ['FEDERATE', 'SUSPEND'] },
  FederatedServerInboundActionRequest: object('FederatedServerInboundActionRequest', 'Body for `PUT /api/v1/federatedServers/{serverDomain}/inbound`.',
    ['action'], { action: refTo('FederatedServerInboundAction') }),
  FederatedServerOutboundAction: { type: 'string', description: 'Action for `PUT /api/v1/federatedServers/{serverDomain}/outbound`.', enum: ['VALIDATE', 'SUSPEND'] },
  FederatedServerOutboundActionRequest: object('FederatedServerOutboundActionRequest', 'Body for `PUT /api/v1/federatedServers/{serverDomain}/outbound`.',
    ['action'], { action: refTo('FederatedServerOutboundAction') }),
  FederatedServerListResponse: object('FederatedServerListResponse', 'Response body for `GET /api/v1/federatedServers`.',
    ['servers'], { servers: { type: 'array', items: refTo('FederatedServerDetail') } }),
  FederatedServerPublic: object('FederatedServerPublic', 'Client-safe federation entry for `GET /api/v1/federation`.',
    ['domain', 'name', 'description'], { domain: { type: 'string' }, port: { ...port, nullable: true }, name: { type: 'string' }, description: { type: 'string' } }),
  FederationPublicListResponse: object('FederationPublicListResponse', 'Response body for `GET /api/v1/federation`.',
    ['servers'], { servers: { type: 'array', items: refTo('FederatedServerPublic') } }),
  FederationStatusResponse: object('FederationStatusResponse', 'Response body for `GET /auth/federation/{serverDomain}`.',
    ['state', 'defaultRole'], { state: refTo('FederatedServerInboundState'), defaultRole: id }),
  FederationEventRequest: object('FederationEventRequest', 'Body for `PUT /auth/federation/{serverDomain}/events`.',
    ['eventType', 'payload'], { eventType: { type: 'string' }, payload: {} })
};
for (const [name, schema] of Object.entries(expectedSchemas)) {
  check(`schema ${name}`, () => {
    assert.deepEqual(schemas[name], schema);
    // Keys in the order of the tables.
    assert.deepEqual(Object.keys(schemas[name].properties ?? {}), Object.keys(schema.properties ?? {}));
  });
}

// OpenAPI 3.0 schemas as JSON Schema: nullable becomes a null type (or, on a schema without a
// type such as a wrapped reference, a null alternative), references point into the document.
function jsonSchema(value) {
  if (Array.isArray(value)) return value.map(jsonSchema);
  if (value === null || typeof value !== 'object') return value;
  const out = {};
  for (const [key, v] of Object.entries(value)) {
    if (key === 'nullable') continue;
    out[key] = key === '$ref' ? v.replace('#/components/schemas/', '#/definitions/') : jsonSchema(v);
  }
  if (value.nullable && value.type === undefined) return { anyOf: [{ type: 'null' }, out] };
  if (value.nullable) out.type = [value.type, 'null'];
  return out;
}
const definitions = jsonSchema(schemas);
const ajv = new Ajv({ strict: false, validateFormats: false });
const matches = (name, body) => {
  const validate = ajv.compile({ $ref: `#/definitions/${name}`, definitions });
  assert.ok(validate(JSON.parse(body)), `${name}: ${JSON.stringify(validate.errors)} in ${body}`);
};

const created = await call('PUT', '/api/v1/federatedServers/doc.example', '{}');
check('detail answer', () => { assert.equal(created.status, 200); matches('FederatedServerDetail', created.body); });
const full = await call('PUT', '/api/v1/federatedServers/doc.example', JSON.stringify({ port: 8443, tlsKey: 'x' }));
check('detail answer with values', () => matches('FederatedServerDetail', full.body));
const list = await call('GET', '/api/v1/federatedServers');
check('list answer', () => matches('FederatedServerListResponse', list.body));
const suspended = await call('PUT', '/api/v1/federatedServers/doc.example/outbound', JSON.stringify({ action: 'SUSPEND' }));
check('action answer', () => matches('FederatedServerDetail', suspended.body));
const publicList = await call('GET', '/api/v1/federation');
check('public list answer', () => matches('FederationPublicListResponse', publicList.body));

if (failures.length) {
  console.error(`${failures.length} document mismatch(es):\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
