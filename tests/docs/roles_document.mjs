// The served OpenAPI document of a real `vostrel-server api`: it validates with swagger-parser and
// carries the server-role, community-role and recruitment operations with their ids, tags,
// summaries, descriptions, security, parameters, body schemas and success statuses.
//   e2e_api_launcher node roles_document.mjs   (the launcher sets VOSTREL_E2E_API_URL)
import { checkOperations, Failures, servedDocument } from './operations_check.mjs';
import { ROLES_AND_RECRUITMENT } from './roles_operations.mjs';

const ID_SCHEMA = { type: 'string', description: 'Base62-encoded UUID (u128 from RFC UUID wire bytes, MSB first).' };

// The path's parameters in order: ids with the identifier's schema, `userRef` a plain string.
function expectedParameters(_tag, path) {
  return [...path.matchAll(/\{(\w+)\}/g)].map(([, name]) => ({
    name, in: 'path', required: true, schema: name.endsWith('Id') ? ID_SCHEMA : { type: 'string' }
  }));
}

const doc = await servedDocument();
const failures = new Failures();
// Only this table's operations: the other operations of the same tags are other tests' concern.
const mine = new Set(ROLES_AND_RECRUITMENT.map(([, id]) => id));
const others = [];
for (const item of Object.values(doc.paths)) {
  for (const op of Object.values(item)) if (!mine.has(op.operationId)) others.push(op.operationId);
}
checkOperations(doc, ROLES_AND_RECRUITMENT, expectedParameters, failures, others);
failures.exitOnAny();
