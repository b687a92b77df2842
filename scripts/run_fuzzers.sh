#!/usr/bin/env bash
# Runs every fuzz target for a given time, starting from its committed corpus
# (fuzz/corpus/<target>: the seeds and the inputs of past findings, which are
# all replayed first). New corpus entries go to <build>/corpus, findings to
# <build>/findings; the repository is not touched.
#   scripts/run_fuzzers.sh <fuzz build dir> <seconds per target>
set -euo pipefail

build=${1:?fuzz build directory}
seconds=${2:?seconds per target}
root=$(cd "$(dirname "$0")/.." && pwd)
targets=(address_parser receiver store_data field_formats transaction http_request write_body modbus_request)

mkdir -p "$build/corpus" "$build/findings"
failed=()
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  mkdir -p "$work"
  log="$build/findings/$target.log"
  # -timeout: an input that runs for seconds is a hang, and a finding.
  if "$build/bin/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
      "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $target: ${seconds}s, ${runs:-?} runs, clean"
  else
    echo "fuzz $target: FAILED, see $log" >&2
    grep -E "rule broken|ERROR|SUMMARY|Test unit written" "$log" >&2 || tail -n 20 "$log" >&2
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
