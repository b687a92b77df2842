#!/bin/sh
# Starts zylsim in the background for a script and prints "DEVICE PID" on one line, once the
# pseudo-terminal is there. Stop it with `kill PID` (SIGTERM: it prints its summary and exits).
#
#   read -r dev pid <<EOF
#   $(tests/support/zylsim_start.sh build/bin/zylsim --config tools/zylsim/examples/plant.json)
#   EOF
#   ... use "$dev" ...; kill "$pid"
#
# zylsim's standard error goes to $ZYLSIM_STDERR (default: /dev/null).
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 ZYLSIM [OPTION...]" >&2
  exit 2
fi
zylsim=$1
shift
fifo=$(mktemp -u "${TMPDIR:-/tmp}/zylsim-start.XXXXXX")
mkfifo "$fifo"
trap 'rm -f "$fifo"' EXIT
"$zylsim" "$@" >"$fifo" 2>"${ZYLSIM_STDERR:-/dev/null}" &
pid=$!
if ! read -r dev <"$fifo" || [ -z "$dev" ]; then
  wait "$pid" 2>/dev/null || true
  echo "$0: zylsim did not start" >&2
  exit 1
fi
echo "$dev $pid"
