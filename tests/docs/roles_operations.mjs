// The server-role, community-role and recruitment operations as the served document lists them:
// [tag, operation id, method, path, request schema, response schema, security, summary,
// description, success status].
import { SECURED } from './operations_check.mjs';

const C = '/api/v1/communities/{communityId}';
const VIEW = '**Public** communities are visible to any authenticated user. **Private** communities require `community:view:<communityId>` or `community:view:*`. ';

export const ROLES_AND_RECRUITMENT = [
  ['Roles', 'roles_list', 'get', '/api/v1/roles', null, 'ServerRoleListResponse', SECURED,
    'List all server roles.', 'Requires `serverRole:view:*`. Returns every `ServerRole` on the server.'],
  ['Roles', 'roles_create', 'post', '/api/v1/roles', 'CreateServerRoleRequest', 'ServerRole', SECURED,
    'Create a server role.',
    'Requires `serverRole:create:*`. Accepts `CreateServerRoleRequest`. Returns **201** with the created `ServerRole`, or **409** when a role with the same name already exists.', 201],
  ['Roles', 'roles_get', 'get', '/api/v1/roles/{roleId}', null, 'ServerRole', SECURED,
    'Get a server role by ID.', 'Requires `serverRole:view:*`. Returns the `ServerRole`, or **404** when not found.'],
  ['Roles', 'roles_update', 'put', '/api/v1/roles/{roleId}', 'UpdateServerRoleRequest', 'ServerRole', SECURED,
    'Update a server role.',
    'Requires `serverRole:update:*`. Accepts `UpdateServerRoleRequest`. Returns the updated `ServerRole`, or **404** / **409** when not found or the name conflicts.'],
  ['Roles', 'roles_delete', 'delete', '/api/v1/roles/{roleId}', null, null, SECURED,
    'Delete a server role.',
    'Requires `serverRole:delete:*`. Removes the role from all users and deletes it. Returns an empty **200** on success, or **404** when not found.'],
  ['Roles', 'roles_assign_user', 'put', '/api/v1/roles/{roleId}/users/{userRef}', null, null, SECURED,
    'Assign a server role to a user.',
    'Requires `serverRole:assign:*`. Adds the given role to the user identified by `userRef`. Returns an empty **200** on success, or **404** when the role or user is missing.'],

  ['Communities', 'community_roles_list', 'get', `${C}/roles`, null, 'CommunityRoleListResponse', SECURED,
    'List community roles.', `${VIEW}Returns every \`CommunityRole\` in the community.`],
  ['Communities', 'community_roles_default_get', 'get', `${C}/roles/_default`, null, 'CommunityRole', SECURED,
    'Get the default community role.', `${VIEW}Returns the role assigned to all community members.`],
  ['Communities', 'community_roles_default_put', 'put', `${C}/roles/_default`, 'UpdateCommunityRoleRequest', 'CommunityRole', SECURED,
    'Update the default community role.',
    'Requires `communityRole:update:<communityId>`. Updates the role applied to all community members.'],
  ['Communities', 'community_roles_get', 'get', `${C}/roles/{roleId}`, null, 'CommunityRole', SECURED,
    'Get a community role by ID.', `${VIEW}Returns the \`CommunityRole\`, or **404** when not found.`],
  ['Communities', 'community_roles_create', 'post', `${C}/roles`, 'CreateCommunityRoleRequest', 'CommunityRole', SECURED,
    'Create a community role.', 'Requires `communityRole:create:<communityId>`. Returns **201** with the created `CommunityRole`.', 201],
  ['Communities', 'community_roles_update', 'put', `${C}/roles/{roleId}`, 'UpdateCommunityRoleRequest', 'CommunityRole', SECURED,
    'Update a community role.', 'Requires `communityRole:update:<communityId>`. Returns the updated `CommunityRole`.'],
  ['Communities', 'community_roles_delete', 'delete', `${C}/roles/{roleId}`, null, null, SECURED,
    'Delete a community role.',
    'Requires `communityRole:delete:<communityId>`. Removes the role from all users and deletes it. Returns an empty **200** on success.'],
  ['Communities', 'community_roles_assign_user', 'put', `${C}/roles/{roleId}/users/{userRef}`, null, null, SECURED,
    'Assign a community role to a user.', 'Requires `communityRole:assign:<communityId>`. Returns an empty **200** on success.'],

  ['Communities', 'community_recruitment_requests_create', 'post', `${C}/recruitment/requests`, null, 'CommunityJoinRequest', SECURED,
    'Create a join request for the current user.', undefined],
  ['Communities', 'community_recruitment_requests_list', 'get', `${C}/recruitment/requests`, null, 'CommunityJoinRequestListResponse', SECURED,
    'List active join requests for a community.', undefined],
  ['Communities', 'community_recruitment_requests_get', 'get', `${C}/recruitment/requests/{requestId}`, null, 'CommunityJoinRequest', SECURED,
    'Get a join request.', undefined],
  ['Communities', 'community_recruitment_requests_update', 'put', `${C}/recruitment/requests/{requestId}`, 'UpdateCommunityJoinRecruitmentRequest', 'CommunityJoinRequest', SECURED,
    'Accept or reject a join request.', undefined],
  ['Communities', 'community_recruitment_invites_list', 'get', `${C}/recruitment/invites`, null, 'CommunityJoinInviteListResponse', SECURED,
    'List active join invites for a community.', undefined],
  ['Communities', 'community_recruitment_invites_create', 'post', `${C}/recruitment/invites`, 'CreateCommunityJoinInviteRequest', 'CommunityJoinInvite', SECURED,
    'Create a join invite for a user.', undefined],
  ['Communities', 'community_recruitment_invites_get', 'get', `${C}/recruitment/invites/{inviteId}`, null, 'CommunityJoinInvite', SECURED,
    'Get a join invite.', undefined],
  ['Communities', 'community_recruitment_invites_delete', 'delete', `${C}/recruitment/invites/{inviteId}`, null, null, SECURED,
    'Delete a join invite.', undefined],

  ['Users', 'users_me_recruitment_invites_list', 'get', '/api/v1/users/me/recruitment/invites', null, 'CommunityJoinInviteListResponse', SECURED,
    'List active join invites for the current user.', undefined],
  ['Users', 'users_me_recruitment_invites_get', 'get', '/api/v1/users/me/recruitment/invites/{inviteId}', null, 'CommunityJoinInvite', SECURED,
    'Get a join invite for the current user.', undefined],
  ['Users', 'users_me_recruitment_invites_update', 'put', '/api/v1/users/me/recruitment/invites/{inviteId}', 'UpdateCommunityJoinRecruitmentRequest', 'CommunityJoinInvite', SECURED,
    'Accept or reject a join invite for the current user.', undefined],
  ['Users', 'users_me_recruitment_requests_list', 'get', '/api/v1/users/me/recruitment/requests', null, 'CommunityJoinRequestListResponse', SECURED,
    'List active join requests made by the current user.', undefined],
  ['Users', 'users_me_recruitment_requests_get', 'get', '/api/v1/users/me/recruitment/requests/{requestId}', null, 'CommunityJoinRequest', SECURED,
    'Get a join request made by the current user.', undefined],
  ['Users', 'users_me_recruitment_requests_delete', 'delete', '/api/v1/users/me/recruitment/requests/{requestId}', null, null, SECURED,
    'Cancel a join request made by the current user.', undefined]
];

export const ROLES_AND_RECRUITMENT_IDS = ROLES_AND_RECRUITMENT.map(([, id]) => id);
