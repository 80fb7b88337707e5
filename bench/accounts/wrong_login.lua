-- POST /auth/login as the seeded accounts in turn with a wrong password (answered 401).
local accounts = { "admin", "moderator", "user" }
local next_account = 0

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"

request = function()
  next_account = next_account % #accounts + 1
  local body = '{"username":"' .. accounts[next_account] .. '","password":"not the password"}'
  return wrk.format(nil, "/auth/login", nil, body)
end
