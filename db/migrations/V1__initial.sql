-- Initial schema: identity and roles, communities and messaging, live state, tokens,
-- server settings and federation.

CREATE TABLE users (
    username VARCHAR(256) NOT NULL,
    password_hash VARCHAR(256),
    password_salt VARCHAR(256),
    home_server VARCHAR(256) NOT NULL,
    email VARCHAR(256),
    date_created TIMESTAMPTZ NOT NULL,
    user_ref TEXT GENERATED ALWAYS AS (username || '@' || home_server) STORED,
    user_search_tsv tsvector GENERATED ALWAYS AS (
        setweight(to_tsvector('simple', coalesce(username, '')), 'A') ||
        setweight(to_tsvector('simple', coalesce(email, '')), 'B') ||
        setweight(to_tsvector('simple', coalesce(home_server, '')), 'C')
    ) STORED,
    user_profile_search_tsv tsvector GENERATED ALWAYS AS (
        setweight(to_tsvector('simple', coalesce(username, '')), 'A') ||
        setweight(to_tsvector('simple', coalesce(home_server, '')), 'B')
    ) STORED,
    PRIMARY KEY (user_ref),
    CONSTRAINT users_username_home_server_unique UNIQUE (username, home_server),
    CONSTRAINT users_foreign_credentials_all_null CHECK (
        (password_hash IS NULL) = (password_salt IS NULL)
        AND (password_hash IS NULL) = (email IS NULL)
    )
);
CREATE INDEX users_user_search_tsv_gin ON users USING GIN (user_search_tsv);
CREATE INDEX users_user_profile_search_tsv_gin ON users USING GIN (user_profile_search_tsv);

CREATE TABLE user_profiles (
    user_ref TEXT NOT NULL PRIMARY KEY REFERENCES users (user_ref) ON DELETE CASCADE,
    description VARCHAR(512) NOT NULL DEFAULT '',
    avatar_url TEXT NOT NULL DEFAULT ''
);

CREATE TABLE server_roles (
    id UUID NOT NULL PRIMARY KEY,
    name VARCHAR(256) NOT NULL,
    description TEXT,
    date_created TIMESTAMPTZ NOT NULL,
    permissions JSONB NOT NULL,
    CONSTRAINT server_roles_name_unique UNIQUE (name)
);
COMMENT ON COLUMN server_roles.permissions IS 'JSON array of permission triples { entity, action, instance }; entities include user, community, serverRole, communityRole, communityMember, channel, channelVoice, channelChat, directMessage, events (see docs/API.md).';

CREATE TABLE user_server_roles (
    user_ref TEXT NOT NULL REFERENCES users (user_ref) ON DELETE CASCADE,
    role_id UUID NOT NULL REFERENCES server_roles (id) ON DELETE CASCADE,
    PRIMARY KEY (user_ref, role_id)
);

CREATE TABLE communities (
    id UUID NOT NULL PRIMARY KEY,
    name VARCHAR(256) NOT NULL,
    description TEXT,
    is_private BOOLEAN NOT NULL,
    allows_join_requests BOOLEAN NOT NULL DEFAULT false,
    owner_ref TEXT NOT NULL REFERENCES users (user_ref) ON DELETE RESTRICT,
    home_server VARCHAR(256) NOT NULL,
    icon_url TEXT NOT NULL DEFAULT '',
    community_search_tsv tsvector GENERATED ALWAYS AS (
        setweight(to_tsvector('simple', coalesce(name, '')), 'A') ||
        setweight(to_tsvector('simple', coalesce(description, '')), 'B')
    ) STORED
);
CREATE INDEX communities_community_search_tsv_gin ON communities USING GIN (community_search_tsv);

CREATE TABLE community_join_requests (
    id UUID NOT NULL PRIMARY KEY,
    community_id UUID NOT NULL REFERENCES communities (id) ON DELETE CASCADE,
    user_ref TEXT NOT NULL REFERENCES users (user_ref) ON DELETE CASCADE,
    state TEXT NOT NULL,
    date_created TIMESTAMPTZ NOT NULL,
    date_expires TIMESTAMPTZ NOT NULL
);
CREATE INDEX community_join_requests_date_expires_idx ON community_join_requests (date_expires);
CREATE UNIQUE INDEX community_join_requests_pending_unique ON community_join_requests (community_id, user_ref) WHERE state = 'PENDING';

CREATE TABLE community_join_invites (
    id UUID NOT NULL PRIMARY KEY,
    community_id UUID NOT NULL REFERENCES communities (id) ON DELETE CASCADE,
    user_ref TEXT NOT NULL REFERENCES users (user_ref) ON DELETE CASCADE,
    state TEXT NOT NULL,
    date_created TIMESTAMPTZ NOT NULL,
    date_expires TIMESTAMPTZ NOT NULL
);
CREATE INDEX community_join_invites_date_expires_idx ON community_join_invites (date_expires);
CREATE UNIQUE INDEX community_join_invites_pending_unique ON community_join_invites (community_id, user_ref) WHERE state = 'PENDING';

CREATE TABLE community_roles (
    community_id UUID NOT NULL REFERENCES communities (id) ON DELETE CASCADE,
    id UUID NOT NULL,
    name VARCHAR(256) NOT NULL,
    description TEXT,
    date_created TIMESTAMPTZ NOT NULL,
    permissions JSONB NOT NULL,
    PRIMARY KEY (community_id, id),
    CONSTRAINT community_roles_community_name_unique UNIQUE (community_id, name)
);
COMMENT ON COLUMN community_roles.permissions IS 'JSON array of permission triples { entity, action, instance }; community roles typically grant communityRole, community, channel, channelVoice, channelChat (see docs/API.md).';

CREATE TABLE user_community_roles (
    user_ref TEXT NOT NULL REFERENCES users (user_ref) ON DELETE CASCADE,
    community_id UUID NOT NULL,
    role_id UUID NOT NULL,
    PRIMARY KEY (user_ref, community_id, role_id),
    FOREIGN KEY (community_id, role_id) REFERENCES community_roles (community_id, id) ON DELETE CASCADE
);

CREATE TABLE community_members (
    community_id UUID NOT NULL REFERENCES communities (id) ON DELETE CASCADE,
    user_ref TEXT NOT NULL REFERENCES users (user_ref) ON DELETE CASCADE,
    date_joined TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (community_id, user_ref)
);

CREATE TABLE channels (
    id UUID NOT NULL PRIMARY KEY,
    community_id UUID NOT NULL REFERENCES communities (id) ON DELETE CASCADE,
    name VARCHAR(256) NOT NULL,
    description TEXT,
    capabilities JSONB NOT NULL,
    is_public BOOLEAN NOT NULL DEFAULT false,
    CONSTRAINT channels_community_name_unique UNIQUE (community_id, name)
);

CREATE TABLE chat_messages (
    id UUID NOT NULL PRIMARY KEY,
    community_id UUID NOT NULL REFERENCES communities (id) ON DELETE CASCADE,
    channel_id UUID NOT NULL REFERENCES channels (id) ON DELETE CASCADE,
    date_created TIMESTAMPTZ NOT NULL,
    date_edited TIMESTAMPTZ,
    date_deleted TIMESTAMPTZ,
    created_username VARCHAR(256) NOT NULL,
    created_home_server VARCHAR(256) NOT NULL,
    edited_username VARCHAR(256),
    edited_home_server VARCHAR(256),
    deleted_username VARCHAR(256),
    deleted_home_server VARCHAR(256),
    message_text TEXT NOT NULL,
    attachment JSONB
);
COMMENT ON COLUMN chat_messages.attachment IS 'Optional { "mimeType", "size" } for attachment metadata; bytes in object storage.';
CREATE INDEX chat_messages_channel_created_active_idx ON chat_messages (channel_id, date_created) WHERE date_deleted IS NULL;

CREATE TABLE direct_message_rooms (
    id UUID NOT NULL PRIMARY KEY,
    name VARCHAR(256) NOT NULL,
    owner_ref TEXT NOT NULL REFERENCES users (user_ref) ON DELETE RESTRICT
);

CREATE TABLE direct_message_room_members (
    room_id UUID NOT NULL REFERENCES direct_message_rooms (id) ON DELETE CASCADE,
    user_ref TEXT NOT NULL REFERENCES users (user_ref) ON DELETE CASCADE,
    date_joined TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (room_id, user_ref)
);

CREATE TABLE direct_messages (
    id UUID NOT NULL PRIMARY KEY,
    room_id UUID NOT NULL REFERENCES direct_message_rooms (id) ON DELETE CASCADE,
    date_created TIMESTAMPTZ NOT NULL,
    date_edited TIMESTAMPTZ,
    date_deleted TIMESTAMPTZ,
    created_username VARCHAR(256) NOT NULL,
    created_home_server VARCHAR(256) NOT NULL,
    edited_username VARCHAR(256),
    edited_home_server VARCHAR(256),
    deleted_username VARCHAR(256),
    deleted_home_server VARCHAR(256),
    message_text TEXT NOT NULL,
    attachment JSONB
);
COMMENT ON COLUMN direct_messages.attachment IS 'Optional { "mimeType", "size" } for attachment metadata; bytes in object storage.';
CREATE INDEX direct_messages_room_created_active_idx ON direct_messages (room_id, date_created) WHERE date_deleted IS NULL;

CREATE TABLE channel_chat_read_cursors (
    user_ref TEXT NOT NULL REFERENCES users (user_ref) ON DELETE CASCADE,
    community_id UUID NOT NULL REFERENCES communities (id) ON DELETE CASCADE,
    channel_id UUID NOT NULL REFERENCES channels (id) ON DELETE CASCADE,
    last_read_message_id UUID NOT NULL,
    date_updated TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (user_ref, community_id, channel_id)
);

CREATE TABLE direct_message_read_cursors (
    user_ref TEXT NOT NULL REFERENCES users (user_ref) ON DELETE CASCADE,
    room_id UUID NOT NULL REFERENCES direct_message_rooms (id) ON DELETE CASCADE,
    last_read_message_id UUID NOT NULL,
    date_updated TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (user_ref, room_id)
);

CREATE UNLOGGED TABLE live_users (
    user_ref TEXT NOT NULL PRIMARY KEY,
    username TEXT NOT NULL,
    home_server TEXT NOT NULL,
    active_voice_session_id UUID,
    active_video_session_id UUID,
    active_screenshare_session_id UUID,
    connections JSONB NOT NULL DEFAULT '{}',
    expires_on TIMESTAMPTZ NOT NULL
);
ALTER TABLE live_users SET (
    autovacuum_vacuum_scale_factor = 0.0,
    autovacuum_vacuum_threshold = 1000,
    autovacuum_vacuum_cost_delay = 0,
    autovacuum_vacuum_cost_limit = 10000,
    autovacuum_analyze_scale_factor = 0.0,
    autovacuum_analyze_threshold = 1000
);
CREATE INDEX live_users_expires_on_idx ON live_users (expires_on);

CREATE UNLOGGED TABLE live_voice_sessions (
    session_id UUID NOT NULL PRIMARY KEY,
    community_id UUID NOT NULL,
    channel_id UUID NOT NULL UNIQUE,
    instance_id TEXT NOT NULL,
    expires_on TIMESTAMPTZ NOT NULL
);
ALTER TABLE live_voice_sessions SET (
    autovacuum_vacuum_scale_factor = 0.0,
    autovacuum_vacuum_threshold = 1000,
    autovacuum_vacuum_cost_delay = 0,
    autovacuum_vacuum_cost_limit = 10000,
    autovacuum_analyze_scale_factor = 0.0,
    autovacuum_analyze_threshold = 1000
);
CREATE INDEX live_voice_sessions_expires_on_idx ON live_voice_sessions (expires_on);

CREATE UNLOGGED TABLE live_voice_session_participants (
    user_ref TEXT NOT NULL PRIMARY KEY REFERENCES live_users (user_ref) ON DELETE CASCADE,
    session_id UUID NOT NULL,
    date_joined TIMESTAMPTZ NOT NULL,
    muted BOOLEAN NOT NULL,
    deafened BOOLEAN NOT NULL,
    connection_id TEXT NOT NULL,
    expires_on TIMESTAMPTZ NOT NULL
);
ALTER TABLE live_voice_session_participants SET (
    autovacuum_vacuum_scale_factor = 0.0,
    autovacuum_vacuum_threshold = 1000,
    autovacuum_vacuum_cost_delay = 0,
    autovacuum_vacuum_cost_limit = 10000,
    autovacuum_analyze_scale_factor = 0.0,
    autovacuum_analyze_threshold = 1000
);
CREATE INDEX live_voice_session_participants_session_id_idx ON live_voice_session_participants (session_id);
CREATE INDEX live_voice_session_participants_expires_on_idx ON live_voice_session_participants (expires_on);

CREATE UNLOGGED TABLE live_video (
    channel_id UUID NOT NULL PRIMARY KEY,
    session_id UUID NOT NULL,
    community_id UUID NOT NULL,
    instance_id TEXT NOT NULL,
    expires_on TIMESTAMPTZ NOT NULL
);
ALTER TABLE live_video SET (
    autovacuum_vacuum_scale_factor = 0.0,
    autovacuum_vacuum_threshold = 1000,
    autovacuum_vacuum_cost_delay = 0,
    autovacuum_vacuum_cost_limit = 10000,
    autovacuum_analyze_scale_factor = 0.0,
    autovacuum_analyze_threshold = 1000
);
CREATE INDEX live_video_expires_on_idx ON live_video (expires_on);

CREATE UNLOGGED TABLE live_video_session_participants (
    user_ref TEXT NOT NULL PRIMARY KEY REFERENCES live_users (user_ref) ON DELETE CASCADE,
    session_id UUID NOT NULL,
    date_joined TIMESTAMPTZ NOT NULL,
    connection_id TEXT NOT NULL,
    camera_enabled BOOLEAN NOT NULL DEFAULT false,
    expires_on TIMESTAMPTZ NOT NULL
);
ALTER TABLE live_video_session_participants SET (
    autovacuum_vacuum_scale_factor = 0.0,
    autovacuum_vacuum_threshold = 1000,
    autovacuum_vacuum_cost_delay = 0,
    autovacuum_vacuum_cost_limit = 10000,
    autovacuum_analyze_scale_factor = 0.0,
    autovacuum_analyze_threshold = 1000
);
CREATE INDEX live_video_session_participants_session_id_idx ON live_video_session_participants (session_id);
CREATE INDEX live_video_session_participants_expires_on_idx ON live_video_session_participants (expires_on);

CREATE UNLOGGED TABLE live_screenshare (
    community_id UUID NOT NULL,
    channel_id UUID NOT NULL,
    broadcaster_user_ref TEXT NOT NULL,
    session_id UUID NOT NULL,
    instance_id TEXT NOT NULL,
    broadcaster_connection_id TEXT NOT NULL,
    expires_on TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (channel_id, broadcaster_user_ref)
);
ALTER TABLE live_screenshare SET (
    autovacuum_vacuum_scale_factor = 0.0,
    autovacuum_vacuum_threshold = 1000,
    autovacuum_vacuum_cost_delay = 0,
    autovacuum_vacuum_cost_limit = 10000,
    autovacuum_analyze_scale_factor = 0.0,
    autovacuum_analyze_threshold = 1000
);
CREATE INDEX live_screenshare_expires_on_idx ON live_screenshare (expires_on);
CREATE INDEX live_screenshare_channel_id_idx ON live_screenshare (channel_id);
CREATE INDEX live_screenshare_session_id_idx ON live_screenshare (session_id);

CREATE UNLOGGED TABLE live_screenshare_session_participants (
    user_ref TEXT NOT NULL PRIMARY KEY REFERENCES live_users (user_ref) ON DELETE CASCADE,
    session_id UUID NOT NULL,
    community_id UUID NOT NULL,
    channel_id UUID NOT NULL,
    broadcaster_user_ref TEXT NOT NULL,
    role TEXT NOT NULL,
    date_joined TIMESTAMPTZ NOT NULL,
    connection_id TEXT NOT NULL,
    expires_on TIMESTAMPTZ NOT NULL
);
ALTER TABLE live_screenshare_session_participants SET (
    autovacuum_vacuum_scale_factor = 0.0,
    autovacuum_vacuum_threshold = 1000,
    autovacuum_vacuum_cost_delay = 0,
    autovacuum_vacuum_cost_limit = 10000,
    autovacuum_analyze_scale_factor = 0.0,
    autovacuum_analyze_threshold = 1000
);
CREATE INDEX live_screenshare_session_participants_session_id_idx ON live_screenshare_session_participants (session_id);
CREATE INDEX live_screenshare_session_participants_expires_on_idx ON live_screenshare_session_participants (expires_on);

CREATE TABLE refresh_tokens (
    id UUID NOT NULL PRIMARY KEY,
    user_ref TEXT NOT NULL REFERENCES users (user_ref) ON DELETE CASCADE,
    token_hash BYTEA NOT NULL,
    created_at TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    CONSTRAINT refresh_tokens_token_hash_unique UNIQUE (token_hash)
);
CREATE INDEX refresh_tokens_user_ref_idx ON refresh_tokens (user_ref);
CREATE INDEX refresh_tokens_user_ref_created_at_idx ON refresh_tokens (user_ref, created_at);
CREATE INDEX refresh_tokens_expires_at_idx ON refresh_tokens (expires_at);

CREATE TABLE server_settings (
    id SMALLINT NOT NULL DEFAULT 1 PRIMARY KEY CHECK (id = 1),
    server_name VARCHAR(256) NOT NULL DEFAULT '',
    server_description VARCHAR(512) NOT NULL DEFAULT '',
    date_updated TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE federated_servers (
    domain VARCHAR(256) NOT NULL PRIMARY KEY,
    port SMALLINT,
    tls_key TEXT,
    default_role_id UUID REFERENCES server_roles (id),
    inbound_state TEXT NOT NULL,
    outbound_state TEXT NOT NULL,
    remote_name VARCHAR(256),
    remote_description VARCHAR(512),
    jwks JSONB,
    jwks_hash TEXT,
    date_created TIMESTAMPTZ NOT NULL,
    date_updated TIMESTAMPTZ NOT NULL,
    CONSTRAINT federated_servers_domain_lowercase CHECK (domain = lower(domain))
);
