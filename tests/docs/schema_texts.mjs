// Every component schema of the API as its definition gives it, against the served document of a
// real `vostrel-server api`: the schema is there; its description is the definition's text word for
// word (or absent where the definition has none); an object has its name as title, its properties
// in order with their schemas, required marks and own descriptions; an enumeration its values. A
// member that answers write as null is nullable, and no other member is.
//   e2e_api_launcher node schema_texts.mjs   (the launcher sets VOSTREL_E2E_API_URL)
import assert from 'node:assert/strict';
import { Failures, servedDocument } from './operations_check.mjs';

const ID_DESCRIPTION = 'Base62-encoded UUID (u128 from RFC UUID wire bytes, MSB first).';

// [name, description or null, enumeration values] or [name, description or null, properties], a
// property being [name, schema, own description] with the schema written "string",
// "string/date-time", "id" (the identifier), "any", "@Name" (a reference), "[...]" (an array of
// ...), and "!" when the property is required.
const SCHEMAS = [
  ["UserRef", "Canonical user identity: `username` + `home_server` (wire form `username@home_server`).", [
    ["username", "string!"],
    ["homeServer", "string!"]
  ]],
  ["UserProfile", "Public profile for a user (no email or other private account fields).", [
    ["user", "@UserRef!"],
    ["description", "string!"],
    ["status", "@UserProfileStatus!"],
    ["avatar", "string"]
  ]],
  ["UserProfileStatus", "Computed online presence for a user (derived from non-expired `live_users` rows).", ["offline", "online"]],
  ["User", "User record returned by user APIs (includes email). Identity is [`UserRef`] (`username` + `home_server`).", [
    ["username", "string!"],
    ["homeServer", "string!"],
    ["email", "string"],
    ["dateCreated", "string/date-time!"]
  ]],
  ["UserCreateRequest", "Registration / create-user payload: username, password, and email.", [
    ["username", "string!"],
    ["password", "string!"],
    ["email", "string!"]
  ]],
  ["UserUpdateRequest", "Body for `PUT /api/v1/users/me` and `PUT /api/v1/users/{userId}`. Username is not editable. Password is changed via `PUT .../password`.", [
    ["email", "string!"]
  ]],
  ["UserPasswordUpdateRequest", "Body for `PUT /api/v1/users/me/password` and `PUT /api/v1/users/{userId}/password`.", [
    ["password", "string!"]
  ]],
  ["UserProfileUpdateRequest", "Body for `PUT /api/v1/users/me/profile` and admin `PUT .../users/{userId}/profile`.", [
    ["description", "string!"],
    ["avatar", "string"]
  ]],
  ["UserListResponse", "Response body for `GET /api/v1/users`.", [
    ["users", "[@User]!"]
  ]],
  ["UserProfileListResponse", "Response body for `GET /api/v1/users/profiles` and community member lists.", [
    ["profiles", "[@UserProfile]!"]
  ]],
  ["UserCredentials", "User/pass credentials.", [
    ["username", "string!"],
    ["password", "string!"]
  ]],
  ["JWT", "JWT (login response: opaque refresh token + user identity).", [
    ["token", "string!"],
    ["expiresOn", "string/date-time!"],
    ["user", "@UserRef!"]
  ]],
  ["BearerToken", "Bearer token (refresh response: short-lived bearer JWT, rotated refresh token, user identity).", [
    ["token", "string!"],
    ["expiresOn", "string/date-time!"],
    ["refreshToken", "string!"],
    ["refreshExpiresOn", "string/date-time!"],
    ["user", "@UserRef!"]
  ]],
  ["DpopAccessToken", "DPoP access token (`POST /auth/dpop` response: sender-constrained ES256 JWT, rotated refresh token, user identity).", [
    ["token", "string!"],
    ["expiresOn", "string/date-time!"],
    ["refreshToken", "string!"],
    ["refreshExpiresOn", "string/date-time!"],
    ["user", "@UserRef!"]
  ]],
  ["RefreshRequest", "Body for `POST /auth/refresh` and `POST /auth/logout`: the opaque refresh token (`expiresOn` is ignored if present).", [
    ["token", "string!"],
    ["expiresOn", "string/date-time"]
  ]],
  ["JwkPublicKey", null, [
    ["kty", "string!"],
    ["crv", "string!"],
    ["x", "string!"],
    ["y", "string!"],
    ["kid", "string!"],
    ["use", "string!"],
    ["alg", "string!"]
  ]],
  ["JwksResponse", null, [
    ["keys", "[@JwkPublicKey]!"]
  ]],
  ["OpenIdConfigurationResponse", null, [
    ["issuer", "string!"],
    ["authorization_endpoint", "string!"],
    ["jwks_uri", "string!"],
    ["response_types_supported", "[string]!"],
    ["subject_types_supported", "[string]!"],
    ["id_token_signing_alg_values_supported", "[string]!"]
  ]],
  ["Permission", "Single permission: `entity:action:instance` (JSON `entity`, `action`, `instance`).", [
    ["entity", "@PermissionEntity!"],
    ["action", "string!"],
    ["instance", "string!"]
  ]],
  ["PermissionEntity", "Resource kind in a permission triple `entity:action:instance`.", ["user", "community", "serverRole", "communityRole", "communityMember", "communityRecruitment", "channel", "channelVoice", "channelVideo", "channelScreenshare", "channelChat", "directMessage", "events", "serverSettings", "federatedServer"]],
  ["ServerRole", "Server role returned by `/api/v1/roles`.", [
    ["type", "@ServerRoleKind!"],
    ["id", "id!"],
    ["name", "string!"],
    ["description", "string"],
    ["dateCreated", "string/date-time!"],
    ["permissions", "[@Permission]!"]
  ]],
  ["ServerRoleKind", "Discriminator for [`ServerRole`]: always `\"server\"` in JSON.", ["server"]],
  ["ServerRoleListResponse", "Response body for `GET /api/v1/roles`.", [
    ["roles", "[@ServerRole]!"]
  ]],
  ["CreateServerRoleRequest", "Body for `POST /api/v1/roles`.", [
    ["name", "string!"],
    ["description", "string"],
    ["permissions", "[@Permission]!"]
  ]],
  ["UpdateServerRoleRequest", "Body for `PUT /api/v1/roles/{roleId}`.", [
    ["name", "string!"],
    ["description", "string"],
    ["permissions", "[@Permission]!"]
  ]],
  ["CommunityRole", "Community role returned by `/api/v1/communities/{communityId}/roles`.", [
    ["type", "@CommunityRoleKind!"],
    ["id", "id!"],
    ["name", "string!"],
    ["description", "string"],
    ["dateCreated", "string/date-time!"],
    ["permissions", "[@Permission]!"]
  ]],
  ["CommunityRoleKind", "Discriminator for [`CommunityRole`]: always `\"community\"` in JSON.", ["community"]],
  ["CommunityRoleListResponse", "Response body for `GET /api/v1/communities/{communityId}/roles`.", [
    ["roles", "[@CommunityRole]!"]
  ]],
  ["CreateCommunityRoleRequest", "Body for `POST /api/v1/communities/{communityId}/roles`.", [
    ["name", "string!"],
    ["description", "string"],
    ["permissions", "[@Permission]!"]
  ]],
  ["UpdateCommunityRoleRequest", "Body for `PUT /api/v1/communities/{communityId}/roles/{roleId}`.", [
    ["name", "string!"],
    ["description", "string"],
    ["permissions", "[@Permission]!"]
  ]],
  ["UserAssignedServerRolesResponse", "Response body for `GET /api/v1/users/{userId}/roles`.", [
    ["roles", "[@ServerRole]!"]
  ]],
  ["UserAssignedServerRolesUpdateRequest", "Body for `PUT /api/v1/users/{userId}/roles`.", [
    ["roleIds", "[id]!"]
  ]],
  ["UserAssignedCommunityRolesResponse", "Response body for `GET /api/v1/communities/{communityId}/members/{userRef}/roles`.", [
    ["roles", "[@CommunityRole]!"]
  ]],
  ["UserAssignedCommunityRolesUpdateRequest", "Body for `PUT /api/v1/communities/{communityId}/members/{userRef}/roles`.", [
    ["roleIds", "[id]!"]
  ]],
  ["UserEffectivePermissionsResponse", "Response body for `GET /api/v1/users/me/permissions`.", [
    ["permissions", "[@Permission]!"]
  ]],
  ["Channel", null, [
    ["id", "id!"],
    ["communityId", "id!"],
    ["name", "string!"],
    ["description", "string"],
    ["public", "boolean!", "When true, all community members can list/view the channel (`channel:view`) without per-channel grants."],
    ["capabilities", "[@ChannelCapabilities]!"],
    ["sessions", "@ChannelSessions!"]
  ]],
  ["ChannelCapabilities", "Optional media capability flags (`voice` | `video` | `screenshare`). All channels support chat; access is governed by RBAC.", ["voice", "video", "screenshare"]],
  ["ChannelSessions", "Live voice, video, and screenshare snapshots for a channel.", [
    ["voice", "@ChannelVoiceSession"],
    ["video", "@ChannelVideoSession"],
    ["screenshares", "[@ScreenshareBroadcastWithViewers]!"]
  ]],
  ["ChannelListResponse", "Response body for `GET /api/v1/communities/{communityId}/channels`.", [
    ["channels", "[@Channel]!"]
  ]],
  ["CreateChannelRequest", "Body for `POST /api/v1/communities/{communityId}/channels`.", [
    ["name", "string!"],
    ["description", "string"],
    ["public", "boolean!", "When true, the channel is visible to every community member via `channel:view` without role grants."],
    ["capabilities", "[@ChannelCapabilities]!"]
  ]],
  ["UpdateChannelRequest", "Body for `PUT /api/v1/communities/{communityId}/channels/{channelId}`.", [
    ["name", "string!"],
    ["description", "string"],
    ["public", "boolean!", "When true, the channel is visible to every community member via `channel:view` without role grants."],
    ["capabilities", "[@ChannelCapabilities]!"]
  ]],
  ["ChannelMembershipListResponse", "Response body for `GET .../channels/{channelId}/members`.", [
    ["communityId", "id!"],
    ["channelId", "id!"],
    ["profiles", "[@UserProfile]!"]
  ]],
  ["ChannelVoiceSession", "Active voice session snapshot embedded on channel list/get responses.", [
    ["sessionId", "string/uuid!"],
    ["participants", "[@VoiceParticipant]!"]
  ]],
  ["VoiceParticipant", "One connected user in an active voice session (Postgres-backed).", [
    ["userRef", "string!", "`username@home_server`"],
    ["sessionId", "string/uuid!"],
    ["username", "string!"],
    ["homeServer", "string!"],
    ["dateJoined", "string/date-time!"],
    ["muted", "boolean!"],
    ["deafened", "boolean!"],
    ["connectionId", "string!"]
  ]],
  ["ChannelVoiceParticipantsResponse", "Response body for `GET .../channels/{channelId}/voice/participants`.", [
    ["communityId", "id!"],
    ["channelId", "id!"],
    ["participants", "[@VoiceParticipant]!"]
  ]],
  ["ChannelVideoSession", "Active video session snapshot embedded on channel list/get responses.", [
    ["sessionId", "string/uuid!"],
    ["participants", "[@VideoParticipant]!"]
  ]],
  ["VideoParticipant", "One connected user in an active video session (Postgres-backed).", [
    ["userRef", "string!", "`username@home_server`"],
    ["sessionId", "string/uuid!"],
    ["username", "string!"],
    ["homeServer", "string!"],
    ["dateJoined", "string/date-time!"],
    ["connectionId", "string!"],
    ["cameraEnabled", "boolean!"]
  ]],
  ["ChannelVideoParticipantsResponse", "Response body for `GET .../channels/{channelId}/video/participants`.", [
    ["communityId", "id!"],
    ["channelId", "id!"],
    ["participants", "[@VideoParticipant]!"]
  ]],
  ["ScreenshareBroadcast", "One active screenshare broadcast in a channel.", [
    ["userRef", "string!", "`username@home_server`"],
    ["sessionId", "string/uuid!"],
    ["username", "string!"],
    ["homeServer", "string!"],
    ["dateStarted", "string/date-time!"],
    ["connectionId", "string!"]
  ]],
  ["ScreenshareBroadcastWithViewers", "One screenshare broadcast with its viewers (for aggregated channel sessions).", [
    ["userRef", "string!", "`username@home_server`"],
    ["sessionId", "string/uuid!"],
    ["username", "string!"],
    ["homeServer", "string!"],
    ["dateStarted", "string/date-time!"],
    ["connectionId", "string!"],
    ["viewers", "[@ScreenshareViewer]!"]
  ]],
  ["ScreenshareViewer", "One viewer of a screenshare broadcast.", [
    ["userRef", "string!"],
    ["sessionId", "string/uuid!"],
    ["username", "string!"],
    ["homeServer", "string!"],
    ["dateJoined", "string/date-time!"],
    ["connectionId", "string!"]
  ]],
  ["ChannelScreenshareBroadcastsResponse", "Response body for `GET .../channels/{channelId}/screenshare/users`.", [
    ["communityId", "id!"],
    ["channelId", "id!"],
    ["broadcasts", "[@ScreenshareBroadcast]!"]
  ]],
  ["ChannelScreenshareViewersResponse", "Response body for `GET .../screenshare/users/{userRef}/viewers`.", [
    ["communityId", "id!"],
    ["channelId", "id!"],
    ["broadcasterUserRef", "string!"],
    ["viewers", "[@ScreenshareViewer]!"]
  ]],
  ["ChatMessage", null, [
    ["id", "id!"],
    ["communityId", "id!"],
    ["channelId", "id!"],
    ["dateCreated", "string/date-time!"],
    ["dateEdited", "string/date-time"],
    ["dateDeleted", "string/date-time"],
    ["createdBy", "@UserRef!"],
    ["editedBy", "@UserRef"],
    ["deletedBy", "@UserRef"],
    ["message", "@ChatMessageText!"],
    ["attachment", "@ChatMessageAttachment"]
  ]],
  ["ChatMessageText", "Payload stored under `message.text`.\n\nEmpty text is allowed in stored messages (e.g. attachment-only posts). API handlers enforce\nnon-empty text when there is no attachment on create, and on update.", [
    ["text", "string!"]
  ]],
  ["ChatMessageAttachment", "Metadata for an object stored in object storage (not the bytes themselves).", [
    ["mimeType", "string!"],
    ["size", "integer/uint64!"],
    ["fileName", "string"]
  ]],
  ["ChatMessageListResponse", "Response for `GET .../chat/messages` (`API.md`).", [
    ["messages", "[@ChatMessage]!"],
    ["nextCursor", "string", "Opaque cursor for the next page (older messages). Absent when there is no further page."]
  ]],
  ["CreateChatMessageRequest", null, [
    ["message", "@ChatMessageText!"]
  ]],
  ["CreateChatMessageResponse", "Response for `POST .../chat/messages` (`API.md`).", [
    ["messageId", "id!"]
  ]],
  ["UpdateChatMessageRequest", null, [
    ["message", "@ChatMessageText!"]
  ]],
  ["DirectMessageRoom", "A direct message room: an out-of-community chat space owned by a user with an explicit member list.", [
    ["id", "id!"],
    ["name", "string!"],
    ["owner", "@UserRef!"],
    ["memberlist", "[@UserRef]!"]
  ]],
  ["DirectMessageRoomListResponse", "Response body for `GET /api/v1/direct-messages/rooms`.", [
    ["rooms", "[@DirectMessageRoom]!"]
  ]],
  ["CreateDirectMessageRoomRequest", "Body for `POST /api/v1/direct-messages/rooms`.", [
    ["name", "string!"],
    ["memberlist", "[@UserRef]!"]
  ]],
  ["DirectMessage", "A direct message: sibling of [`ChatMessage`] scoped to a [`DirectMessageRoom`] instead of a community channel.", [
    ["id", "id!"],
    ["roomId", "id!"],
    ["dateCreated", "string/date-time!"],
    ["dateEdited", "string/date-time"],
    ["dateDeleted", "string/date-time"],
    ["createdBy", "@UserRef!"],
    ["editedBy", "@UserRef"],
    ["deletedBy", "@UserRef"],
    ["message", "@ChatMessageText!"],
    ["attachment", "@ChatMessageAttachment"]
  ]],
  ["DirectMessageListResponse", "Response for `GET .../direct-messages/rooms/{roomId}/messages`.", [
    ["messages", "[@DirectMessage]!"],
    ["nextCursor", "string", "Opaque cursor for the next page (older messages). Absent when there is no further page."]
  ]],
  ["CreateDirectMessageRequest", "Body for `POST .../direct-messages/rooms/{roomId}/messages`.", [
    ["message", "@ChatMessageText!"]
  ]],
  ["CreateDirectMessageResponse", "Response for `POST .../direct-messages/rooms/{roomId}/messages`.", [
    ["messageId", "id!"]
  ]],
  ["UpdateDirectMessageRequest", "Body for `PUT .../direct-messages/rooms/{roomId}/messages/{messageId}`.", [
    ["message", "@ChatMessageText!"]
  ]],
  ["Community", null, [
    ["id", "id!"],
    ["name", "string!"],
    ["description", "string"],
    ["isPrivate", "boolean!"],
    ["allowsJoinRequests", "boolean!"],
    ["owner", "@UserRef!"],
    ["homeServer", "string!"],
    ["icon", "string"]
  ]],
  ["CommunityRef", "Lightweight community reference for nested API objects.", [
    ["id", "id!"],
    ["homeServer", "string!"]
  ]],
  ["CommunityListResponse", "Response body for `GET /api/v1/communities` and `GET /api/v1/search/communities`.", [
    ["communities", "[@Community]!"]
  ]],
  ["CreateCommunityRequest", "Body for `POST /api/v1/communities`.", [
    ["name", "string!"],
    ["description", "string"],
    ["isPrivate", "boolean!"],
    ["allowsJoinRequests", "boolean!"],
    ["owner", "@UserRef!"]
  ]],
  ["UpdateCommunityRequest", "Body for `PUT /api/v1/communities/{communityId}`.", [
    ["name", "string!"],
    ["description", "string"],
    ["isPrivate", "boolean!"],
    ["allowsJoinRequests", "boolean!"],
    ["owner", "@UserRef!"],
    ["icon", "string"]
  ]],
  ["CommunityJoinRecruitmentState", "Lifecycle state for a join request or invite.", ["PENDING", "ACCEPTED", "REJECTED"]],
  ["CommunityJoinInvite", null, [
    ["id", "id!"],
    ["user", "@UserRef!"],
    ["community", "@CommunityRef!"],
    ["state", "@CommunityJoinRecruitmentState!"],
    ["dateExpires", "string/date-time!"]
  ]],
  ["CommunityJoinRequest", null, [
    ["id", "id!"],
    ["user", "@UserRef!"],
    ["community", "@CommunityRef!"],
    ["state", "@CommunityJoinRecruitmentState!"],
    ["dateExpires", "string/date-time!"]
  ]],
  ["CommunityJoinInviteListResponse", null, [
    ["invites", "[@CommunityJoinInvite]!"]
  ]],
  ["CommunityJoinRequestListResponse", null, [
    ["requests", "[@CommunityJoinRequest]!"]
  ]],
  ["CreateCommunityJoinInviteRequest", "Body for `POST /api/v1/communities/{communityId}/recruitment/invites`.", [
    ["user", "@UserRef!"]
  ]],
  ["UpdateCommunityJoinRecruitmentRequest", "Body for updating a join request or invite state.", [
    ["state", "@CommunityJoinRecruitmentState!"]
  ]],
  ["ChannelReadCursorUpdate", null, [
    ["communityId", "id!"],
    ["channelId", "id!"],
    ["lastReadMessageId", "id!"]
  ]],
  ["ChannelReadCursorBatchRequest", null, [
    ["updates", "[@ChannelReadCursorUpdate]!"]
  ]],
  ["ChannelUnreadEntry", null, [
    ["communityId", "id!"],
    ["channelId", "id!"],
    ["hasUnread", "boolean!"],
    ["unreadCount", "integer/int64!"],
    ["latestMessageId", "id!"]
  ]],
  ["ChannelUnreadListResponse", null, [
    ["channels", "[@ChannelUnreadEntry]!"]
  ]],
  ["DirectMessageReadCursorUpdate", null, [
    ["roomId", "id!"],
    ["lastReadMessageId", "id!"]
  ]],
  ["DirectMessageReadCursorBatchRequest", null, [
    ["updates", "[@DirectMessageReadCursorUpdate]!"]
  ]],
  ["DirectMessageUnreadEntry", null, [
    ["roomId", "id!"],
    ["hasUnread", "boolean!"],
    ["unreadCount", "integer/int64!"],
    ["latestMessageId", "id!"]
  ]],
  ["DirectMessageUnreadListResponse", null, [
    ["rooms", "[@DirectMessageUnreadEntry]!"]
  ]],
  ["FederatedServerDetail", "Admin detail view of a federated server.", [
    ["domain", "string!"],
    ["port", "integer/uint16"],
    ["tlsKey", "string"],
    ["defaultRole", "id"],
    ["inbound", "@FederatedServerInbound!"],
    ["outbound", "@FederatedServerOutbound!"],
    ["jwksHash", "string"],
    ["dateCreated", "string/date-time!"],
    ["dateUpdated", "string/date-time!"]
  ]],
  ["FederatedServerInbound", "Inbound federation status for a federated server.", [
    ["state", "@FederatedServerInboundState!"]
  ]],
  ["FederatedServerOutbound", "Outbound federation status for a federated server.", [
    ["state", "@FederatedServerOutboundState!"]
  ]],
  ["FederatedServerInboundState", "Inbound trusted issuer state.", ["PENDING", "FEDERATED", "SUSPENDED"]],
  ["FederatedServerOutboundState", "Outbound advertised server state.", ["UNVALIDATED", "VALIDATED", "SUSPENDED"]],
  ["UpsertFederatedServerRequest", "Body for `PUT /api/v1/federatedServers/{serverDomain}`.", [
    ["port", "integer/uint16"],
    ["tlsKey", "string"],
    ["defaultRole", "id"]
  ]],
  ["FederatedServerInboundAction", "Action for `PUT /api/v1/federatedServers/{serverDomain}/inbound`.", ["FEDERATE", "SUSPEND"]],
  ["FederatedServerInboundActionRequest", "Body for `PUT /api/v1/federatedServers/{serverDomain}/inbound`.", [
    ["action", "@FederatedServerInboundAction!"]
  ]],
  ["FederatedServerOutboundAction", "Action for `PUT /api/v1/federatedServers/{serverDomain}/outbound`.", ["VALIDATE", "SUSPEND"]],
  ["FederatedServerOutboundActionRequest", "Body for `PUT /api/v1/federatedServers/{serverDomain}/outbound`.", [
    ["action", "@FederatedServerOutboundAction!"]
  ]],
  ["FederatedServerListResponse", "Response body for `GET /api/v1/federatedServers`.", [
    ["servers", "[@FederatedServerDetail]!"]
  ]],
  ["FederatedServerPublic", "Client-safe federation entry for `GET /api/v1/federation`.", [
    ["domain", "string!"],
    ["port", "integer/uint16"],
    ["name", "string!"],
    ["description", "string!"]
  ]],
  ["FederationPublicListResponse", "Response body for `GET /api/v1/federation`.", [
    ["servers", "[@FederatedServerPublic]!"]
  ]],
  ["FederationStatusResponse", "Response body for `GET /auth/federation/{serverDomain}`.", [
    ["state", "@FederatedServerInboundState!"],
    ["defaultRole", "id!"]
  ]],
  ["FederationEventRequest", "Body for `PUT /auth/federation/{serverDomain}/events`.", [
    ["eventType", "string!"],
    ["payload", "any!"]
  ]],
  ["ServerInfoResponse", "Response body for `GET /api/v1/server/info`.", [
    ["version", "string!"],
    ["domain", "string!"],
    ["name", "string!"],
    ["description", "string!"]
  ]],
  ["ServerSettingsResponse", "Response body for `GET /api/v1/server/settings`.", [
    ["name", "string!"],
    ["description", "string!"]
  ]],
  ["PatchServerSettingsRequest", "Body for `PATCH /api/v1/server/settings` (partial update).", [
    ["name", "string"],
    ["description", "string"]
  ]],
];

// The bodies that answers write; they write an absent optional member as null.
const WRITTEN_WITH_NULLS = new Set([
  'User', 'UserProfile', 'ServerRole', 'CommunityRole', 'Channel', 'ChannelSessions', 'ChatMessage',
  'ChatMessageAttachment', 'ChatMessageListResponse', 'DirectMessage', 'DirectMessageListResponse', 'Community',
  'FederatedServerDetail', 'FederatedServerPublic'
]);

// The property's schema in the table's notation, with what the shape leaves out: its own
// description and its nullable mark. A nullable reference is an allOf of that one reference.
function describe(schema) {
  if (schema.$ref) return { shape: '@' + schema.$ref.split('/').pop(), nullable: false };
  if (schema.allOf) {
    assert.equal(schema.allOf.length, 1, 'allOf wraps one reference');
    assert.ok(schema.allOf[0].$ref, 'allOf wraps a reference');
    assert.deepEqual(Object.keys(schema).filter((k) => !['allOf', 'nullable', 'description'].includes(k)), []);
    return { ...describe(schema.allOf[0]), nullable: schema.nullable === true, description: schema.description };
  }
  const nullable = schema.nullable === true;
  if (schema.type === 'array') return { shape: `[${describe(schema.items).shape}]`, nullable, description: schema.description };
  if (schema.type === undefined) return { shape: Object.keys(schema).length === 0 ? 'any' : JSON.stringify(schema), nullable };
  if (schema.type === 'string' && schema.format === undefined && schema.description === ID_DESCRIPTION) {
    return { shape: 'id', nullable };
  }
  return { shape: schema.type + (schema.format ? `/${schema.format}` : ''), nullable, description: schema.description };
}

const doc = await servedDocument();
const failures = new Failures();
const served = doc.components?.schemas ?? {};
for (const [name, description, body] of SCHEMAS) {
  const schema = served[name];
  if (!schema) {
    failures.add(`${name}: not in the document`);
    continue;
  }
  failures.check(`${name} description`, () => assert.equal(schema.description, description ?? undefined));
  const isEnum = typeof body[0] === 'string';
  if (isEnum) {
    failures.check(name, () => {
      assert.equal(schema.type, 'string');
      assert.equal(schema.title, undefined);
      assert.deepEqual(schema.enum, body);
    });
    continue;
  }
  failures.check(name, () => {
    assert.equal(schema.type, 'object');
    assert.equal(schema.title, name);
    assert.deepEqual(Object.keys(schema.properties ?? {}), body.map(([p]) => p));
    const required = body.filter(([, s]) => s.endsWith('!')).map(([p]) => p);
    assert.deepEqual(schema.required, required.length ? required : undefined);
  });
  for (const [property, shape, own] of body) {
    const got = schema.properties?.[property];
    if (!got) continue;
    const optional = !shape.endsWith('!');
    failures.check(`${name}.${property}`, () => {
      const seen = describe(got);
      assert.equal(seen.shape, shape.replace(/!$/, ''));
      assert.equal(seen.description, own, 'own description');
      assert.equal(seen.nullable, optional && WRITTEN_WITH_NULLS.has(name), 'nullable');
    });
  }
}
const known = new Set(SCHEMAS.map(([name]) => name));
for (const name of Object.keys(served)) if (!known.has(name)) failures.add(`${name}: a schema no definition gives`);
failures.exitOnAny();
console.log(`${SCHEMAS.length} schemas with their texts as defined`);
