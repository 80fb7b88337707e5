// The served OpenAPI document of a real `vostrel-server api`: it validates with swagger-parser and
// carries the community, member and channel operations (groups Communities and Channels) with
// their ids, tags, summaries, descriptions, security, parameters and body schemas, in order.
//   e2e_api_launcher node communities_document.mjs   (the launcher sets VOSTREL_E2E_API_URL)
import assert from 'node:assert/strict';
import { checkOperations, Failures, SECURED, servedDocument } from './operations_check.mjs';
import { ROLES_AND_RECRUITMENT_IDS } from './roles_operations.mjs';

const C = '/api/v1/communities/{communityId}';
const CH = `${C}/channels/{channelId}`;
const SAME_AS_MEMBERS = 'Same visibility rule as [`Self::channels_members`].';

// [tag, operation id, method, path, request schema, response schema, security, summary, description]
const expected = [
  ['Communities', 'communities_list', 'get', '/api/v1/communities', null, 'CommunityListResponse', SECURED,
    'List communities visible to the caller.',
    'Bearer token only. Returns all **public** communities plus **private** communities for which the caller has `community:view:<communityId>` or `community:view:*`.'],
  ['Communities', 'communities_create', 'post', '/api/v1/communities', 'CreateCommunityRequest', 'Community', SECURED,
    'Create a community.',
    'Requires `community:create:*`. The `owner` must be an existing user. The caller is always added as a member, and so is the owner. Returns **201** with the created `Community`.'],
  ['Communities', 'communities_get', 'get', C, null, 'Community', SECURED,
    'Get a community by ID.',
    'Bearer token only. **Public** communities are visible to any authenticated user. **Private** communities require `community:view:<communityId>` or `community:view:*`.'],
  ['Communities', 'communities_update', 'put', C, 'UpdateCommunityRequest', 'Community', SECURED,
    'Update a community.',
    'Requires `community:update:<communityId>` or a broader grant such as `community:update:*`. Body: `UpdateCommunityRequest`. Returns the updated `Community`.'],
  ['Communities', 'communities_delete', 'delete', C, null, null, SECURED,
    'Delete a community.',
    'Requires `community:delete:<communityId>`. Returns an empty **200** on success.'],
  ['Communities', 'community_members_list', 'get', `${C}/members`, null, 'UserProfileListResponse', SECURED,
    'List members of a community.',
    'Requires community membership, or `communityMember:create:<communityId>` / `communityMember:delete:<communityId>` (or `*`).\nReturns `{ "profiles": [ UserProfile, ... ] }`.'],
  ['Communities', 'community_members_roles_list', 'get', `${C}/members/{userRef}/roles`, null, 'UserAssignedCommunityRolesResponse', SECURED,
    'List community roles assigned to a member.',
    'Requires community membership. The target user must be a community member. Returns assigned community roles.'],
  ['Communities', 'community_members_roles_update', 'put', `${C}/members/{userRef}/roles`, 'UserAssignedCommunityRolesUpdateRequest', 'UserAssignedCommunityRolesResponse', SECURED,
    'Replace community roles assigned to a member.',
    'Requires `communityRole:assign:<communityId>`. Replaces role assignments; the default community role is always retained server-side.'],
  ['Communities', 'community_members_put', 'put', `${C}/members/{userRef}`, null, null, SECURED,
    'Add a user as a community member.',
    'Requires `communityMember:create:<communityId>`. Returns an empty **200** on success.'],
  ['Communities', 'community_members_delete', 'delete', `${C}/members/{userRef}`, null, null, SECURED,
    'Remove a community member.',
    'Requires `communityMember:delete:<communityId>`. Revokes the user\'s access. Returns an empty **200** on success.'],

  ['Channels', 'channels_list', 'get', `${C}/channels`, null, 'ChannelListResponse', SECURED,
    'List channels in a community.',
    'Bearer token only. **Public** channels are visible to any community member. Otherwise the caller needs `channel:view:<communityId>/<channelId>` or `channel:view:<communityId>/*` (or broader grants). Each channel includes `public`.'],
  ['Channels', 'channels_create', 'post', `${C}/channels`, 'CreateChannelRequest', 'Channel', SECURED,
    'Create a channel in a community.',
    'Requires `channel:create:<communityId>/*`. Body includes `public`; when true, the channel is visible to all community members. Returns **201** with the created channel.'],
  ['Channels', 'channels_get', 'get', CH, null, 'Channel', SECURED,
    'Get a channel by ID.',
    'Same visibility rule as [`Self::channels_list`]. Returns the channel (includes `public`).'],
  ['Channels', 'channels_update', 'put', CH, 'UpdateChannelRequest', 'Channel', SECURED,
    'Update a channel.',
    'Requires `channel:update:<communityId>/<channelId>` or `channel:update:<communityId>/*`. Returns the updated channel.'],
  ['Channels', 'channels_delete', 'delete', CH, null, null, SECURED,
    'Delete a channel.',
    'Requires `channel:delete:<communityId>/*`. Returns an empty **200** on success.'],
  ['Channels', 'channels_members', 'get', `${CH}/members`, null, 'ChannelMembershipListResponse', SECURED,
    'List members who can see a channel.',
    'Same visibility as the channel list (`channel:view`). Returns `{ communityId, channelId, profiles }` for community members who can view the channel.'],
  ['Channels', 'channels_voice_participants', 'get', `${CH}/voice/participants`, null, 'ChannelVoiceParticipantsResponse', SECURED,
    'List voice session participants in a channel.',
    `${SAME_AS_MEMBERS} Lists current participants in the channel's active voice session.`],
  ['Channels', 'channels_video_participants', 'get', `${CH}/video/participants`, null, 'ChannelVideoParticipantsResponse', SECURED,
    'List video session participants in a channel.',
    `${SAME_AS_MEMBERS} Lists current participants in the channel's active video session.`],
  ['Channels', 'channels_screenshare_broadcasts', 'get', `${CH}/screenshare/users`, null, 'ChannelScreenshareBroadcastsResponse', SECURED,
    'List active screenshare broadcasts in a channel.',
    `${SAME_AS_MEMBERS} Returns users currently broadcasting their screen in the channel.`],
  ['Channels', 'channels_screenshare_broadcast', 'get', `${CH}/screenshare/users/{userRef}`, null, 'ScreenshareBroadcast', SECURED,
    'Get a screenshare broadcast by user.',
    `${SAME_AS_MEMBERS} Returns a single \`ScreenshareBroadcast\` for \`userRef\`, or **404** when not broadcasting.`],
  ['Channels', 'channels_screenshare_viewers', 'get', `${CH}/screenshare/users/{userRef}/viewers`, null, 'ChannelScreenshareViewersResponse', SECURED,
    'List viewers of a screenshare broadcast.',
    `${SAME_AS_MEMBERS} Returns users viewing the broadcast from \`userRef\`, or **404** when that broadcast does not exist.`]
];

const ID_SCHEMA = { type: 'string', description: 'Base62-encoded UUID (u128 from RFC UUID wire bytes, MSB first).' };

// The path's parameters in order: ids with the identifier's schema, `userRef` a plain string.
function expectedParameters(_tag, path) {
  return [...path.matchAll(/\{(\w+)\}/g)].map(([, name]) => ({
    name, in: 'path', required: true, schema: name.endsWith('Id') ? ID_SCHEMA : { type: 'string' }
  }));
}

const doc = await servedDocument();
const failures = new Failures();
checkOperations(doc, expected, expectedParameters, failures, ROLES_AND_RECRUITMENT_IDS);

// The paths of these groups come in first-appearance order of the table (the communities'
// groups before the channels'), each with its methods in table order; other groups' paths may
// sit between them.
const wanted = [];
for (const [, , method, path] of expected) {
  const entry = wanted.find(([p]) => p === path) ?? wanted[wanted.push([path, []]) - 1];
  entry[1].push(method);
}
const mine = new Set(wanted.map(([p]) => p));
failures.check('path order', () =>
  assert.deepEqual(
    Object.entries(doc.paths).filter(([p]) => mine.has(p)).map(([p, item]) => [p, Object.keys(item)]),
    wanted
  )
);

failures.exitOnAny();
