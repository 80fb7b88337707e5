// The served OpenAPI document of a real `vostrel-server api`: it validates with swagger-parser and
// carries every accounts-and-sessions operation (groups Auth, Oidc, Users, Server, Search) with
// its id, tag, summary, description, security, parameters and body schemas.
//   e2e_api_launcher node accounts_document.mjs   (the launcher sets VOSTREL_E2E_API_URL)
import assert from 'node:assert/strict';
import { checkOperations, Failures, OPEN, SECURED, servedDocument } from './operations_check.mjs';
import { ROLES_AND_RECRUITMENT_IDS } from './roles_operations.mjs';

// [tag, operation id, method, path, request schema, response schema, security, summary, description]
const expected = [
  ['Auth', 'login', 'post', '/auth/login', 'UserCredentials', 'JWT', OPEN,
    'Log in with credentials.',
    'Unauthenticated. Accepts `UserCredentials`. Returns an opaque refresh token valid for one week on success, **401** for invalid credentials, and **400** when the body fails validation.'],
  ['Auth', 'refresh', 'post', '/auth/refresh', 'RefreshRequest', 'BearerToken', OPEN,
    'Refresh the bearer access token.',
    'Unauthenticated. Accepts an opaque refresh token in `RefreshRequest`. Returns a bearer token valid for sixty minutes plus a rotated refresh token on success, or **401** when the refresh token is invalid or expired.'],
  ['Auth', 'dpop', 'post', '/auth/dpop', 'RefreshRequest', 'DpopAccessToken', OPEN,
    'Exchange a refresh token for a DPoP-bound access token.',
    'Unauthenticated. Accepts an opaque refresh token in `RefreshRequest` and a `DPoP` proof header binding the client\'s public key to this request. Returns a DPoP access token valid for five minutes plus a rotated refresh token on success, or **401** when the refresh token or proof is invalid.'],
  ['Auth', 'logout', 'post', '/auth/logout', 'RefreshRequest', null, OPEN,
    'Log out by revoking the presented refresh token.',
    'Unauthenticated. Accepts an opaque refresh token in `RefreshRequest`. Returns **204** on success (idempotent if the token is already absent).'],

  ['Oidc', 'openid_configuration', 'get', '/.well-known/openid-configuration', null, 'OpenIdConfigurationResponse', OPEN,
    'OpenID Provider configuration.',
    'Unauthenticated. Returns OIDC Discovery metadata for federation and JWT verification.'],
  ['Oidc', 'jwks', 'get', '/.well-known/jwks.json', null, 'JwksResponse', OPEN,
    'JSON Web Key Set.',
    'Unauthenticated. Returns public signing keys for JWTs issued by this server.'],

  ['Users', 'users_list', 'get', '/api/v1/users', null, 'UserListResponse', SECURED,
    'List all users on the server.',
    'Requires `user:view:*`. Returns each `User` including `email`.'],
  ['Users', 'users_create', 'post', '/api/v1/users', 'UserCreateRequest', 'User', SECURED,
    'Create a user.',
    'Requires `user:create:*`. Accepts `UserCreateRequest` (`username`, `password`, `email`). Returns **201** with the created `User`, or **409** when the identity already exists.'],
  ['Users', 'users_me', 'get', '/api/v1/users/me', null, 'User', SECURED,
    'Get the current authenticated user.',
    'Bearer token only (no additional permission). Returns the caller\'s `User` including `email`.'],
  ['Users', 'users_me_permissions', 'get', '/api/v1/users/me/permissions', null, 'UserEffectivePermissionsResponse', SECURED,
    'Effective permissions for the current user (merged server + community roles + virtual owner grants).',
    'Bearer token only. Returns deduplicated permission triples from assigned roles and community ownership.'],
  ['Users', 'users_me_profile_get', 'get', '/api/v1/users/me/profile', null, 'UserProfile', SECURED,
    'Get the current user\'s public profile.',
    'Bearer token only. Returns the caller\'s `UserProfile` (public fields only; `username` is read-only).'],
  ['Users', 'users_me_profile_put', 'put', '/api/v1/users/me/profile', 'UserProfileUpdateRequest', 'UserProfile', SECURED,
    'Update the current user\'s public profile.',
    'Bearer token only. Body: `UserProfileUpdateRequest` (`description`, `avatar`). Returns the updated `UserProfile`.'],
  ['Users', 'users_me_communities', 'get', '/api/v1/users/me/communities', null, 'CommunityListResponse', SECURED,
    'List communities for the current user.',
    'Bearer token only. Returns every community the caller is a member of.'],
  ['Users', 'users_me_directmessages', 'get', '/api/v1/users/me/directmessages', null, 'DirectMessageRoomListResponse', SECURED,
    'List direct-message rooms for the current user.',
    'Bearer token only. Returns DM rooms where the caller is owner or member.'],
  ['Users', 'users_me_channels_unread', 'get', '/api/v1/users/me/channels/unread', null, 'ChannelUnreadListResponse', SECURED,
    'Get channel chat unread summaries for the current user.',
    'Bearer token only. Returns `{ "channels": [ { communityId, channelId, hasUnread, unreadCount, latestMessageId }, ... ] }` for every accessible chat channel that has at least one message.'],
  ['Users', 'users_me_channels_read', 'patch', '/api/v1/users/me/channels/read', 'ChannelReadCursorBatchRequest', null, SECURED,
    'Update channel chat read cursors for the current user.',
    'Bearer token only. Accepts `{ "updates": [ { communityId, channelId, lastReadMessageId }, ... ] }`. Cursors advance monotonically; the caller must be able to view each channel.'],
  ['Users', 'users_me_directmessages_unread', 'get', '/api/v1/users/me/directmessages/unread', null, 'DirectMessageUnreadListResponse', SECURED,
    'Get direct-message unread summaries for the current user.',
    'Bearer token only. Returns `{ "rooms": [ { roomId, hasUnread, unreadCount, latestMessageId }, ... ] }` for every accessible DM room that has at least one message.'],
  ['Users', 'users_me_directmessages_read', 'patch', '/api/v1/users/me/directmessages/read', 'DirectMessageReadCursorBatchRequest', null, SECURED,
    'Update direct-message read cursors for the current user.',
    'Bearer token only. Accepts `{ "updates": [ { roomId, lastReadMessageId }, ... ] }`. Cursors advance monotonically; the caller must be able to view each room.'],
  ['Users', 'users_me_update', 'put', '/api/v1/users/me', 'UserUpdateRequest', 'User', SECURED,
    'Update the current user\'s account fields.',
    'Bearer token only. Accepts `UserUpdateRequest` (`email` only). **Username and status cannot be changed** via this API.'],
  ['Users', 'users_me_password_update', 'put', '/api/v1/users/me/password', 'UserPasswordUpdateRequest', 'User', SECURED,
    'Set the current user\'s password.',
    'Bearer token only. Accepts `UserPasswordUpdateRequest` (password 8\u20131024 characters). Returns the updated `User`.'],
  ['Users', 'users_profile_get', 'get', '/api/v1/users/{userRef}/profile', null, 'UserProfile', SECURED,
    'Get a user\'s public profile.',
    'Bearer token only. Returns `UserProfile` for `userRef`, or **404** when missing.'],
  ['Users', 'users_profile_put', 'put', '/api/v1/users/{userRef}/profile', 'UserProfileUpdateRequest', 'UserProfile', SECURED,
    'Update a user\'s public profile.',
    'Requires `user:setProfile:*`. Same body and response as `PUT /users/me/profile`. Self-service edits must use `/me/profile` only.'],
  ['Users', 'users_get', 'get', '/api/v1/users/{userRef}', null, 'User', SECURED,
    'Get a user by reference.',
    'Requires `user:view:*`. Returns the `User` including `email`, or **404** when not found.'],
  ['Users', 'users_roles', 'get', '/api/v1/users/{userRef}/roles', null, 'UserAssignedServerRolesResponse', SECURED,
    'List server roles assigned to a user.',
    'Requires `user:view:*`. Returns `{ "roles": [ ServerRole, ... ] }`.'],
  ['Users', 'users_roles_update', 'put', '/api/v1/users/{userRef}/roles', 'UserAssignedServerRolesUpdateRequest', 'UserAssignedServerRolesResponse', SECURED,
    'Replace server roles assigned to a user.',
    'Requires `serverRole:assign:*`. Accepts `{ "roleIds": [ ... ] }`, replaces assignments, and returns `{ "roles": [ ServerRole, ... ] }`.'],
  ['Users', 'users_update', 'put', '/api/v1/users/{userRef}', 'UserUpdateRequest', 'User', SECURED,
    'Update a user\'s account fields.',
    'Requires `user:update:*`. Same body and response as `PUT /users/me`. **Username and status cannot be changed** via this API.'],
  ['Users', 'users_password_update', 'put', '/api/v1/users/{userRef}/password', 'UserPasswordUpdateRequest', 'User', SECURED,
    'Set a user\'s password.',
    'Requires `user:setPassword:*`. Same body and response as `PUT /users/me/password`.'],
  ['Users', 'users_delete', 'delete', '/api/v1/users/{userRef}', null, null, SECURED,
    'Delete a user.',
    'Requires `user:delete:*`. Returns an empty **200** on success, or **404** when not found.'],
  ['Users', 'profiles_list', 'get', '/api/v1/users/profiles', null, 'UserProfileListResponse', SECURED,
    'List all public user profiles on the server.',
    'Bearer token only. Returns `{ "profiles": [ UserProfile, ... ] }` (public fields only).'],

  ['Search', 'search_users', 'get', '/api/v1/search/users', null, 'UserListResponse', SECURED,
    'Search users by username, email, and home server.',
    'Requires `user:view:*`. Uses Postgres full-text search with prefix matching; username matches\n' +
      'rank highest, then email, then home server. Returns at most 25 `User` records.'],
  ['Search', 'search_communities', 'get', '/api/v1/search/communities', null, 'CommunityListResponse', SECURED,
    'Search communities by name and description.',
    'Bearer token only. Uses Postgres full-text search with prefix matching; name matches rank\n' +
      'highest, then description. Returns at most 25 `Community` records visible to the caller\n' +
      '(same rules as `GET /api/v1/communities`).'],
  ['Search', 'search_profiles', 'get', '/api/v1/search/profiles', null, 'UserProfileListResponse', SECURED,
    'Search public user profiles by username and home server.',
    'Bearer token only (no additional permission). Uses Postgres full-text search with prefix\n' +
      'matching; username matches rank highest, then home server. Returns at most 25 `UserProfile`\n' +
      'records.'],

  ['Server', 'server_info', 'get', '/api/v1/server/info', null, 'ServerInfoResponse', SECURED,
    'Public server information.',
    'Bearer token only (no additional permission). Returns version, domain, name, and description.'],
  ['Server', 'server_settings_get', 'get', '/api/v1/server/settings', null, 'ServerSettingsResponse', SECURED,
    'Server settings.',
    'Requires `serverSettings:view:*`. Returns configurable server name and description.'],
  ['Server', 'server_settings_patch', 'patch', '/api/v1/server/settings', 'PatchServerSettingsRequest', 'ServerSettingsResponse', SECURED,
    'Update server settings.',
    'Requires `serverSettings:update:*`. Accepts a partial `PatchServerSettingsRequest`.']
];

// The parameters an operation documents: `userRef` in its path, `query` for the searches.
function expectedParameters(tag, path) {
  const params = [];
  if (path.includes('{userRef}')) params.push({ name: 'userRef', in: 'path', required: true, schema: { type: 'string' } });
  if (tag === 'Search') params.push({ name: 'query', in: 'query', required: true, schema: { type: 'string' } });
  return params;
}

const doc = await servedDocument();
const failures = new Failures();
const check = (what, fn) => failures.check(what, fn);

check('openapi', () => assert.equal(doc.openapi, '3.0.0'));
check('info', () =>
  assert.deepEqual(doc.info, {
    title: 'Vostrel API',
    version: '2026.612.24275-alpha',
    description: 'HTTP API for the Vostrel server. Permissions use the entity:action:instance triple documented in API.md.'
  })
);
check('tags', () =>
  assert.deepEqual(
    doc.tags,
    ['Auth', 'Channels', 'Chat', 'Communities', 'Federation', 'Oidc', 'Roles', 'Search', 'Server', 'Users'].map((name) => ({ name }))
  )
);

checkOperations(doc, expected, expectedParameters, failures, ROLES_AND_RECRUITMENT_IDS);

// Users' paths come in the order of their first operation (the caller's recruitment paths belong
// to another group).
const userPaths = Object.keys(doc.paths).filter(
  (p) => p.startsWith('/api/v1/users') && !p.startsWith('/api/v1/users/me/recruitment')
);
check('Users path order', () =>
  assert.deepEqual(userPaths, [
    '/api/v1/users', '/api/v1/users/me', '/api/v1/users/me/permissions', '/api/v1/users/me/profile',
    '/api/v1/users/me/communities', '/api/v1/users/me/directmessages', '/api/v1/users/me/channels/unread',
    '/api/v1/users/me/channels/read', '/api/v1/users/me/directmessages/unread', '/api/v1/users/me/directmessages/read',
    '/api/v1/users/me/password', '/api/v1/users/{userRef}/profile', '/api/v1/users/{userRef}',
    '/api/v1/users/{userRef}/roles', '/api/v1/users/{userRef}/password', '/api/v1/users/profiles'
  ])
);

// The paths come group by group, in the order in which the operation groups are registered.
const GROUPS = [
  ['AuthApi', (p) => p.startsWith('/auth/') && !p.startsWith('/auth/federation/')],
  ['OidcApi', (p) => p.startsWith('/.well-known/')],
  ['UsersApi', (p) => p.startsWith('/api/v1/users') && !p.startsWith('/api/v1/users/me/recruitment')],
  ['UserRecruitmentApi', (p) => p.startsWith('/api/v1/users/me/recruitment')],
  ['RolesApi', (p) => p.startsWith('/api/v1/roles')],
  ['CommunitiesApi', (p) => /^\/api\/v1\/communities(\/\{communityId\})?$/.test(p)],
  ['CommunityMembersApi', (p) => p.startsWith('/api/v1/communities/{communityId}/members')],
  ['CommunityRolesApi', (p) => p.startsWith('/api/v1/communities/{communityId}/roles')],
  ['CommunityRecruitmentApi', (p) => p.startsWith('/api/v1/communities/{communityId}/recruitment')],
  ['DirectMessagesApi', (p) => p.startsWith('/api/v1/directmessages')],
  ['ChannelsApi', (p) => p.startsWith('/api/v1/communities/{communityId}/channels') && !p.includes('/chat/')],
  ['ChatApi', (p) => p.includes('/chat/')],
  ['SearchApi', (p) => p.startsWith('/api/v1/search/')],
  ['ServerApi', (p) => p.startsWith('/api/v1/server/')],
  ['FederationApi', (p) => p.startsWith('/api/v1/federation') || p.startsWith('/api/v1/federatedServers')],
  ['FederationAuthApi', (p) => p.startsWith('/auth/federation/')]
];
check('group order', () => {
  const seen = [];
  for (const p of Object.keys(doc.paths)) {
    const group = GROUPS.find(([, owns]) => owns(p))?.[0] ?? `no group owns ${p}`;
    if (seen.at(-1) !== group) seen.push(group);
  }
  assert.deepEqual(seen, GROUPS.map(([name]) => name));
});

failures.exitOnAny();
