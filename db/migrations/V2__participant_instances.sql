-- The instance that holds each participant's connection: close requests for a replaced
-- connection go to its queue, and a session is not held open by participants of an instance
-- that is gone.
ALTER TABLE live_voice_session_participants ADD COLUMN instance_id TEXT NOT NULL DEFAULT '';
ALTER TABLE live_video_session_participants ADD COLUMN instance_id TEXT NOT NULL DEFAULT '';
ALTER TABLE live_screenshare_session_participants ADD COLUMN instance_id TEXT NOT NULL DEFAULT '';
