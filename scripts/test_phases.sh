#!/usr/bin/env bash
# make test's phases, one after the other: each is a name and the make targets
# it runs. Stops at the first phase that fails, and prints at the end how long
# each phase took (also after a failure, so a slow or stuck phase shows).
#   test_phases.sh MAKE 'NAME=TARGET...'...
set -uo pipefail

make_command=$1
shift
names=()
seconds=()
status=0
for phase in "$@"; do
  name=${phase%%=*}
  started=$(date +%s)
  # The targets are words; word splitting is wanted here.
  # shellcheck disable=SC2086
  $make_command --no-print-directory ${phase#*=} || status=$?
  names+=("$name")
  seconds+=($(($(date +%s) - started)))
  [ "$status" -eq 0 ] || break
done

total=0
echo
echo "make test: phase times$([ "$status" -eq 0 ] || echo ", stopped at a failure in ${names[-1]}")"
for i in "${!names[@]}"; do
  printf '  %-16s %3d:%02d\n' "${names[$i]}" $((seconds[i] / 60)) $((seconds[i] % 60))
  total=$((total + seconds[i]))
done
printf '  %-16s %3d:%02d\n' "all" $((total / 60)) $((total % 60))
exit "$status"
