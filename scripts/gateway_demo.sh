#!/usr/bin/env bash
# make gateway: zylsim's demo plant on a pseudo-terminal linked as /tmp/zgdemo,
# and zylgate on tools/zylgate/examples/demo.toml until Ctrl-C.
set -euo pipefail
build=${1:-build}
listen=${2:-127.0.0.1:8080}
link=/tmp/zgdemo

"$build/bin/zylsim" --link "$link" >/dev/null &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -e "$link" ] && break
  sleep 0.05
done
echo "zylgate demo: http://$listen/   (the page; the API at /api/v1/gates, also /metrics, /healthz)"
echo "  write:  curl -X POST -d '{\"value\": 120}' http://$listen/api/v1/gates/loop1_sp/write"
echo "  Ctrl-C stops both."
"$build/bin/zylgate" --config tools/zylgate/examples/demo.toml --listen "$listen" || true
