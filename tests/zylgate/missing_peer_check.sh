#!/bin/sh
# A service test file whose peer is missing fails, naming the command that
# installs it; its peer's ZYL_SKIP_ switch skips it on purpose, with status 77.
#   missing_peer_check.sh PYTHON TEST_FILE PEER_PROGRAM SWITCH
python=$1 file=$2 program=$3 switch=$4
run() { "$@" "$python" -m pytest -q -p no:cacheprovider -rs "$file" 2>&1; }

out=$(run env PATH=/nonexistent "$switch=")
code=$?
if [ $code -eq 0 ] || [ $code -eq 77 ] || ! echo "$out" | grep -q "no $program.*make setup.*$switch=1"; then
  echo "without $program on PATH: status $code, and no message naming make setup and $switch:"
  echo "$out"
  exit 1
fi

out=$(run env "$switch=1")
code=$?
if [ $code -ne 77 ] || ! echo "$out" | grep -q "skipped on purpose ($switch=1)"; then
  echo "with $switch=1: status $code, not 77 with the switch named:"
  echo "$out"
  exit 1
fi
