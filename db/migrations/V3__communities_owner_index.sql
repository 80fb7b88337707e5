-- Every authenticated request looks up the communities its caller owns: without an index on the
-- owner that is a scan of every community on the server.
CREATE INDEX communities_owner_ref_idx ON communities (owner_ref);
