// What the document checks of the operation groups share: the served document validated with
// swagger-parser, and each operation of a table compared field by field with its entry.
import assert from 'node:assert/strict';
import SwaggerParser from '@apidevtools/swagger-parser';
import { get } from '../../net/http/tests/fixture_process.mjs';

export const SECURED = true;
export const OPEN = false;

const JSON_TYPE = 'application/json; charset=utf-8';
const schemaRef = (name) => ({ schema: { $ref: `#/components/schemas/${name}` } });

// The document of the API process the launcher started, after swagger-parser validated it.
export async function servedDocument() {
  const base = process.env.VOSTREL_E2E_API_URL;
  assert.ok(base, 'VOSTREL_E2E_API_URL is set (run through e2e_api_launcher)');
  const res = await get(`${base}/api/docs/openapi.json`);
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'application/json');
  const doc = JSON.parse(res.body);
  await SwaggerParser.validate(structuredClone(doc));
  return doc;
}

// Every mismatch is collected, so one run names them all.
export class Failures {
  constructor() {
    this.list = [];
  }
  check(what, fn) {
    try {
      fn();
    } catch (e) {
      this.list.push(`${what}: ${e.message}`);
    }
  }
  add(text) {
    this.list.push(text);
  }
  exitOnAny() {
    if (this.list.length) {
      console.error(`${this.list.length} document mismatch(es):\n  ${this.list.join('\n  ')}`);
      process.exit(1);
    }
  }
}

// Each row [tag, id, method, path, request schema, response schema, security, summary, description,
// success status (200 when absent)] against the document, `parameters(tag, path)` giving the
// parameters the operation documents; then no operation of the table's tags beyond it, apart from
// the ids in `elsewhere` (checked by another document test).
export function checkOperations(doc, expected, parameters, failures, elsewhere = []) {
  for (const [tag, id, method, path, request, response, secured, summary, description, status = 200] of expected) {
    const op = doc.paths?.[path]?.[method];
    if (!op) {
      failures.add(`${id}: no ${method.toUpperCase()} ${path} in the document`);
      continue;
    }
    failures.check(id, () => {
      assert.equal(op.operationId, id);
      assert.deepEqual(op.tags, [tag]);
      assert.equal(op.summary, summary);
      assert.equal(op.description, description);
      assert.deepEqual(op.security, secured ? [{ TokenBasedAuth: [] }] : undefined);
      assert.deepEqual(op.parameters ?? [], parameters(tag, path));
      assert.deepEqual(op.requestBody, request ? { content: { [JSON_TYPE]: schemaRef(request) }, required: true } : undefined);
      assert.deepEqual(op.responses, { [status]: response ? { description: '', content: { [JSON_TYPE]: schemaRef(response) } } : { description: '' } });
      assert.equal(op.deprecated ?? false, false);
    });
  }
  const known = new Set([...expected.map(([, id]) => id), ...elsewhere]);
  const tags = new Set(expected.map(([tag]) => tag));
  for (const [path, item] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(item)) {
      if (op.tags?.some((t) => tags.has(t)) && !known.has(op.operationId)) {
        failures.add(`unexpected operation ${op.operationId} (${method.toUpperCase()} ${path}) under ${op.tags}`);
      }
    }
  }
}
