-- wrk: POST a text chat message as a multipart form (path and token from the environment).
local boundary = "benchBoundary7MA4YWxk"
wrk.method = "POST"
wrk.path = os.getenv("VOSTREL_BENCH_POST_PATH")
wrk.headers["Authorization"] = "Bearer " .. os.getenv("VOSTREL_E2E_ADMIN_TOKEN")
wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
wrk.body = "--" .. boundary .. "\r\n" ..
  "Content-Disposition: form-data; name=\"payload\"\r\n\r\n" ..
  "{\"message\":{\"text\":\"hello from the benchmark\"}}\r\n" ..
  "--" .. boundary .. "--\r\n"
