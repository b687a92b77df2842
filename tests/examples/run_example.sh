#!/bin/bash
# Runs an example host against zylsim's demo plant: it must end with exit
# code 0 and print each line of EXPECTED_FILE.
#
#   run_example.sh ZYLSIM EXPECTED_FILE PROGRAM [ARG...]
# @DEVICE@ in an ARG becomes the simulator's pseudo-terminal (/dev/pts/N),
# @PORT@ its name under /dev (pts/N).
set -euo pipefail
zylsim=$1 expected=$2
shift 2
started=$("$(dirname "$0")/../support/zylsim_start.sh" "$zylsim")
read -r dev pid <<<"$started"
trap 'kill "$pid" 2>/dev/null || true' EXIT
args=()
for arg in "$@"; do
  arg=${arg//@DEVICE@/$dev}
  args+=("${arg//@PORT@/${dev#/dev/}}")
done
status=0
output=$("${args[@]}") || status=$?
printf '%s\n' "$output"
if [ "$status" -ne 0 ]; then
  echo "run_example: ${args[0]} ended with $status" >&2
  exit 1
fi
while IFS= read -r line; do
  if ! grep -qxF -- "$line" <<<"$output"; then
    echo "run_example: missing line: $line" >&2
    exit 1
  fi
done <"$expected"
