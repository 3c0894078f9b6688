#!/usr/bin/env bash
# The spread of a benchmark program's ratios over several runs: runs PROGRAM RUNS times (3 by
# default, further arguments go to the program) and prints each ratio with its lowest, median
# and highest value. With --outputs it reads the outputs of runs made earlier instead.
#   bench/ratio_spread.sh build-release/bin/bench_stun_codec 3
#   bench/ratio_spread.sh --outputs run1.txt run2.txt run3.txt
set -euo pipefail

if [ "${1:-}" = "--outputs" ]; then
  shift
  outputs=("$@")
else
  program=$1
  runs=${2:-3}
  shift $(($# < 2 ? $# : 2))
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  outputs=()
  for i in $(seq "$runs"); do
    "$program" --benchmark_color=false "$@" >"$dir/run$i.txt"
    outputs+=("$dir/run$i.txt")
  done
fi

# The lines after "Ratios", label then figure, from every output; one line per label in the
# order of the first output.
awk '
  FNR == 1 { inside = 0 }
  /^Ratios/ { inside = 1; next }
  inside && NF > 1 {
    label = $0; sub(/[ \t]+[0-9.]+[ \t]*$/, "", label); sub(/^[ \t]+/, "", label)
    if (!(label in count)) order[++labels] = label
    values[label, ++count[label]] = $NF
  }
  END {
    printf "%-58s %7s %7s %7s  (%d runs)\n", "ratio", "lowest", "median", "highest", ARGC - 1
    for (i = 1; i <= labels; i++) {
      l = order[i]; n = count[l]
      for (j = 1; j <= n; j++) v[j] = values[l, j] + 0
      for (j = 2; j <= n; j++) for (k = j; k > 1 && v[k] < v[k - 1]; k--) { t = v[k]; v[k] = v[k - 1]; v[k - 1] = t }
      median = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      printf "%-58s %7.2f %7.2f %7.2f\n", l, v[1], median, v[n]
    }
  }' "${outputs[@]}"
