#!/usr/bin/env bash
# make check-targets: each documented target run as a newcomer runs it, in a
# fresh clone of this repository's HEAD (what is committed; the working tree's
# changes are not in it), one after the other, each timed on the clock and in
# processor time (which a shared machine's load changes far less). make demo
# comes first, on the untouched clone, so its time is that of a first run.
#   check_targets.sh [WORK_FOLDER]   (default: a new folder under /tmp, removed
#                                     afterwards when every target passed)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d /tmp/zyl-check-targets.XXXXXX)}
clone="$work/clone"
targets=(demo python-reference build bench deb)

if ! git clone --quiet --no-hardlinks "$root" "$clone"; then
  echo "check-targets: could not clone $root into $clone" >&2
  exit 1
fi

# shellcheck source=phase_clock.sh
. "$(dirname "$0")/phase_clock.sh"

failed=()
report=()
for target in "${targets[@]}"; do
  log="$work/$target.log"
  echo "check-targets: make $target (log: $log)"
  started=$(date +%s)
  children_cpu
  cpu_before=$cpu_now
  # A make of our own: nothing of the caller's make (its variables, -n, -j) leaks in.
  if env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make -C "$clone" --no-print-directory "$target" >"$log" 2>&1; then
    outcome=passed
  else
    outcome=FAILED
    failed+=("$target")
    tail -n 30 "$log" | sed 's/^/    /' >&2
  fi
  took=$(($(date +%s) - started))
  children_cpu
  report+=("$(printf '  make %-18s %s after %s (processor time %s)' "$target" "$outcome" "$(minutes $took)" \
    "$(minutes $((cpu_now - cpu_before)))")")
done

echo
echo "check-targets: in $clone"
printf '%s\n' "${report[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "check-targets: failed: ${failed[*]} (logs and clone kept in $work)" >&2
  exit 1
fi
[ $# -ge 1 ] || rm -rf "$work"
