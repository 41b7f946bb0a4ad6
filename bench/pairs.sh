#!/usr/bin/env bash
# Times this build against another build of the tool, in pairs: each pair
# runs both programs once on the same work, in an order that alternates from
# pair to pair, and the table gives the median of the pairs' ratios (this
# build's time over the other's) with their spread. A ratio of two runs made
# a moment apart is steadier on a busy machine than two medians.
#
# The work (the same bytes on every run):
#   page   tagtrim FILE on a fresh, synced copy of a 100 MB page (html)
#   pages  tagtrim-batch DIR on a fresh, synced copy of 10,000 pages of
#          2 to 60 KB in 50 folders, all with markup
#   deep   tagtrim-batch --check DIR over 100,000 pages 10 to 14 folders
#          deep, stripped once first, the page cache warm
#
#   BASELINE=/path/to/bin bench/pairs.sh        11 pairs of each
#   BASELINE=/path/to/bin PAIRS=21 CASES="page deep" bench/pairs.sh
# BASELINE is a folder holding the other build's tagtrim and tagtrim-batch.
set -euo pipefail
cd "$(dirname "$0")/.."

PAIRS=${PAIRS:-11}
CASES=${CASES:-"page pages deep"}
: "${BASELINE:?BASELINE: a folder holding the other tagtrim and tagtrim-batch}"

cmake --preset default >/dev/null
cmake --build --preset default -j 6 --target tagtrim tagtrim-batch tagtrim_gen tagtrim_tree >/dev/null
bin=$PWD/build/default
work=$PWD/build/pairs
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# seconds COMMAND...: runs it, prints its wall time in seconds.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo "scale=6; ($end - $start) / 1000000000" | bc
}

# prepare CASE: the input, made once.
prepare() {
  case $1 in
    page) "$bin/bench/tagtrim_gen" html 100000000 "$work/page.src" ;;
    pages) "$bin/bench/tagtrim_tree" "$work/pages.src" 10000 50 2000 60000 1000 1 >/dev/null ;;
    deep)
      "$bin/bench/tagtrim_tree" --deep "$work/deep" 100000 1 1 >/dev/null
      "$bin/tagtrim-batch" -q "$work/deep" || true
      find "$work/deep" -type f -print0 | xargs -0 cat >/dev/null ;;
  esac
}

# fresh CASE: what one run works on, made and synced before the clock starts.
fresh() {
  case $1 in
    page) rm -f "$work/page"; cp "$work/page.src" "$work/page"; sync ;;
    pages) rm -rf "$work/pages"; cp -a "$work/pages.src" "$work/pages"; sync ;;
    deep) ;;
  esac
}

# run CASE DIR: one timed run of the programs in DIR.
run() {
  case $1 in
    page) seconds "$2/tagtrim" "$work/page" ;;
    pages) seconds "$2/tagtrim-batch" -q "$work/pages" ;;
    deep) seconds "$2/tagtrim-batch" --check -q "$work/deep" ;;
  esac
}

printf '%-6s %6s %8s %8s %8s %8s %8s\n' case pairs median min q1 q3 max
for c in $CASES; do
  prepare "$c"
  ratios=()
  for ((i = 0; i < PAIRS; i++)); do
    if ((i % 2 == 0)); then
      fresh "$c"; old=$(run "$c" "$BASELINE")
      fresh "$c"; new=$(run "$c" "$bin")
    else
      fresh "$c"; new=$(run "$c" "$bin")
      fresh "$c"; old=$(run "$c" "$BASELINE")
    fi
    ratios+=("$(echo "scale=6; $new / $old" | bc)")
    echo "$c pair $((i + 1)): this $new s, baseline $old s" >&2
  done
  printf '%s\n' "${ratios[@]}" | sort -g | awk -v c="$c" '
    { r[NR] = $1 }
    END {
      n = NR
      printf "%-6s %6d %8.3f %8.3f %8.3f %8.3f %8.3f\n", c, n, r[int((n + 1) / 2)], r[1],
             r[int((n + 3) / 4)], r[n + 1 - int((n + 3) / 4)], r[n]
    }'
  rm -rf "${work:?}/$c" "$work/$c.src"
done
