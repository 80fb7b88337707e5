-- Every authenticated request reads its caller's roles. Each role carries a digest of its stored
-- permissions, kept by the database itself on every write, so that a server already holding a
-- role's decoded list reads the 32-byte digest instead of the whole list as text.
-- convert_to is only stable (it depends on the database's encoding, fixed at creation), hence
-- the function around it.
CREATE FUNCTION role_permissions_digest(permissions JSONB) RETURNS BYTEA
    LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $$ SELECT sha256(convert_to(permissions::text, 'UTF8')) $$;

ALTER TABLE server_roles
    ADD COLUMN permissions_digest BYTEA GENERATED ALWAYS AS (role_permissions_digest(permissions)) STORED;
ALTER TABLE community_roles
    ADD COLUMN permissions_digest BYTEA GENERATED ALWAYS AS (role_permissions_digest(permissions)) STORED;
