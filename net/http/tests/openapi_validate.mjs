// Validates the fixture's served OpenAPI document with swagger-parser and checks what the
// document machinery promises: tags sorted once each, unreached schemas dropped, "$ref" form.
//   node openapi_validate.mjs <fixture executable>
import assert from 'node:assert/strict';
import SwaggerParser from '@apidevtools/swagger-parser';
import { startFixture, get } from './fixture_process.mjs';

const fixture = await startFixture(process.argv[2]);
try {
  const res = await get(`https://127.0.0.1:${fixture.port}/api/docs/openapi.json`);
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'application/json');
  assert.ok(res.body.includes('\n  "info": {'), 'the document is pretty-printed');
  const doc = JSON.parse(res.body);

  await SwaggerParser.validate(structuredClone(doc));

  assert.equal(doc.openapi, '3.0.0');
  assert.equal(doc.info.title, 'Vostrel API');
  assert.equal(doc.info.version, '2026.612.24275-alpha');
  assert.deepEqual(doc.tags, [{ name: 'Gadgets' }, { name: 'Widgets' }]);
  assert.deepEqual(Object.keys(doc.components.schemas), ['Widget', 'WidgetCreateRequest', 'WidgetListResponse']);
  assert.deepEqual(doc.components.schemas.WidgetListResponse.properties.widgets.items, {
    $ref: '#/components/schemas/Widget'
  });
  assert.deepEqual(Object.keys(doc.components.schemas.Widget), ['type', 'title', 'description', 'required', 'properties']);
  assert.deepEqual(doc.components.securitySchemes.TokenBasedAuth, {
    type: 'apiKey',
    description:
      'Uses JWT access tokens passed in via `Authorization` header. Both `Bearer` and `DPoP` token\nschemes are accepted.',
    name: 'Authorization',
    in: 'header'
  });
  assert.deepEqual(Object.keys(doc.paths).slice(0, 3), ['/api/v1/widgets', '/api/v1/widgets/search', '/api/v1/widgets/conflict']);
  assert.deepEqual(Object.keys(doc.paths['/api/v1/widgets/{widgetId}']), ['get', 'put']);
  assert.deepEqual(doc.paths['/api/v1/widgets'].post.security, [{ TokenBasedAuth: [] }]);
  assert.equal(doc.paths['/api/v1/widgets'].get.security, undefined);
  assert.deepEqual(doc.paths['/api/v1/widgets/conflict'].get.responses, { 200: { description: '' } });
  console.log('document valid');
} finally {
  await fixture.stop();
}
