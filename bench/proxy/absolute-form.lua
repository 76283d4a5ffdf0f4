-- wrk script for the proxy benchmark.
--   wrk ... -s absolute-form.lua http://PROXY/ -- http://ORIGIN/page
-- With a URL argument every request is "GET <URL> HTTP/1.1" (absolute form,
-- Host from the URL) sent to the address wrk connects to, which is then a
-- proxy. Without one wrk sends its usual origin-form requests (direct access).
-- At the end one line "KXBENCH key=value ..." gives the figures the bench
-- script reads, so it does not depend on wrk's human-readable report.

function init(args)
  if #args > 1 then error("one argument: the absolute URL to request") end
  local target = args[1]
  if target then
    local host = target:match("^http://([^/]+)/")
    if not host then error("the URL must be http://HOST[:PORT]/PATH, not '" .. target .. "'") end
    -- Set before wrk builds its one request: the request stays static (no
    -- Lua call per request).
    wrk.path = target
    wrk.headers["Host"] = host
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  local secs = summary.duration / 1e6
  io.write(string.format(
    "KXBENCH requests=%d duration_us=%d rps=%.1f p50_us=%d p90_us=%d p99_us=%d max_us=%d " ..
    "connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.duration, secs > 0 and summary.requests / secs or 0,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout))
end
