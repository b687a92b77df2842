# Sourced by test_phases.sh and check_targets.sh: the processor time of what a
# script runs, beside the clock's, which a shared machine's load changes far more.

# The processor seconds (user and system) of the sourcing script's finished
# children so far, in $cpu_now: `times` in that shell, as a subshell's would
# count its own.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
children_cpu() {
  times >"$times_file"
  cpu_now=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
    printf "%d", t }' "$times_file")
}
minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
