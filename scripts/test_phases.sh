#!/usr/bin/env bash
# make test's phases, one after the other: each is a name and the make targets
# it runs. Stops at the first phase that fails, and prints at the end how long
# each phase took (also after a failure, so a slow or stuck phase shows): the
# time on the clock, and the processor time of its programs, which the load of
# a shared machine changes far less (on two idle cores the clock shows about
# half of it for the builds).
#   test_phases.sh MAKE 'NAME=TARGET...'...
set -uo pipefail

# shellcheck source=phase_clock.sh
. "$(dirname "$0")/phase_clock.sh"

make_command=$1
shift
names=()
seconds=()
cpu=()
status=0
for phase in "$@"; do
  name=${phase%%=*}
  started=$(date +%s)
  children_cpu
  cpu_before=$cpu_now
  # The targets are words; word splitting is wanted here.
  # shellcheck disable=SC2086
  $make_command --no-print-directory ${phase#*=} || status=$?
  names+=("$name")
  seconds+=($(($(date +%s) - started)))
  children_cpu
  cpu+=($((cpu_now - cpu_before)))
  [ "$status" -eq 0 ] || break
done

total=0
total_cpu=0
echo
echo "make test: phase times$([ "$status" -eq 0 ] || echo ", stopped at a failure in ${names[-1]}")," \
  "on the clock (processor time of its programs)"
for i in "${!names[@]}"; do
  printf '  %-16s %7s  (%s)\n' "${names[$i]}" "$(minutes "${seconds[i]}")" "$(minutes "${cpu[i]}")"
  total=$((total + seconds[i]))
  total_cpu=$((total_cpu + cpu[i]))
done
printf '  %-16s %7s  (%s)\n' "all" "$(minutes $total)" "$(minutes $total_cpu)"
exit "$status"
