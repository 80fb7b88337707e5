-- POST /auth/login as the seeded accounts in turn, with the password "vostrel" or the one in
-- VOSTREL_BENCH_LOGIN_PASSWORD.
local accounts = { "admin", "moderator", "user" }
local next_account = 0
local password = os.getenv("VOSTREL_BENCH_LOGIN_PASSWORD") or "vostrel"

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"

request = function()
  next_account = next_account % #accounts + 1
  local body = '{"username":"' .. accounts[next_account] .. '","password":"' .. password .. '"}'
  return wrk.format(nil, "/auth/login", nil, body)
end
