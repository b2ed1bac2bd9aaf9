-- wrk script: each connection waits 2 ms after an answer before its next request, so that
-- 64 connections ask for about half of what the machine serves at most. Latency is then the
-- service's own, not that of a queue on saturated cores.
function delay()
  return 2
end
