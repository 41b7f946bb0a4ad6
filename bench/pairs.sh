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
#   deep-own  the same, this build with --no-ignore: what it costs beside
#          the ignore files it looks for in each folder (three lookups a
#          folder), against a baseline that may not know them
#   small  tagtrim-batch DIR on a fresh, synced copy of SMALL_FILES files
#          (100,000) of 0.5 to 4 KB, 200 to a folder, all with markup
#   list   find DIR -name '*.html' -print0 | tagtrim-batch --files0-from=-
#          on a fresh, synced copy of the pages tree (the find timed too)
#   ignored  the deep tree with a .gitignore in a tenth of its folders, whose
#          patterns name no page: tagtrim-batch --check DIR of this build
#          against this build's --check --no-ignore DIR (BASELINE unused)
#   dd     tagtrim FILE as in page, against dd bs=1M conv=fsync of the same
#          page, in the page cache, into a new file: the durable copy
#          (BASELINE unused). A rewrite also frees the old content's
#          blocks, which the new file's copy does not:
#   dd-over  the same, against that dd over an existing copy of the page,
#          which frees that copy's blocks as it truncates it
#   pipe   cat PAGE | tagtrim-batch - | cat >/dev/null, the 100 MB page
#          (html) in the page cache
#   filter the same pipe, with cat on the other side: the baseline's
#          column is cat's, in tagtrim-batch's place (BASELINE unused)
#
#   BASELINE=/path/to/bin bench/pairs.sh        11 pairs of each of the
#                                               first three (page pages deep)
#   BASELINE=/path/to/bin PAIRS=21 CASES="page deep" bench/pairs.sh
#   BASELINE=/path/to/bin CASES="page pages deep small list" bench/pairs.sh
#                                               every case
#   BASELINE=/path/to/bin PAIRS=3 SMALL_FILES=5000 CASES="small list" bench/pairs.sh
#                                               a short run
#   PIN=0-3 BASELINE=/path/to/bin CASES="pipe filter" bench/pairs.sh
#                                               both programs of each pair pinned
#                                               to those cores, with a busy
#                                               loop on each of them: a busy
#                                               machine
# BASELINE is a folder holding the other build's tagtrim and tagtrim-batch.
# Each pair's times go to standard error as they come; the table goes to the
# terminal and to a results file under build/results/ (RESULTS=FILE for
# another), named at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

PAIRS=${PAIRS:-11}
CASES=${CASES:-"page pages deep"}
SMALL_FILES=${SMALL_FILES:-100000}
: "${BASELINE:?BASELINE: a folder holding the other tagtrim and tagtrim-batch}"

source bench/common.sh
bench_build tagtrim tagtrim-batch tagtrim_gen tagtrim_tree
bench_work pairs
bench_results pairs

# seconds STATUS COMMAND...: runs it, prints its wall time in seconds; a
# run that exits with another status than STATUS (tagtrim's is 1) ends the
# script, so that a failed run is never timed as a fast one.
seconds() {
  local want=$1 start=$EPOCHREALTIME status=0 end
  shift
  "$@" >/dev/null || status=$?
  end=$EPOCHREALTIME
  if [ "$status" -ne "$want" ]; then
    echo "pairs.sh: $* exited with status $status, not $want" >&2
    return 1
  fi
  elapsed "$start" "$end"
}

# prepare CASE: the input, made once.
prepare() {
  case $1 in
    page | pipe | filter) "$bin/bench/tagtrim_gen" html 100000000 "$work/$1.src" ;;
    dd | dd-over) "$bin/bench/tagtrim_gen" html 100000000 "$work/page.src" ;;
    pages | list) "$bin/bench/tagtrim_tree" "$work/$1.src" 10000 50 2000 60000 1000 1 >/dev/null ;;
    small)
      "$bin/bench/tagtrim_tree" "$work/small.src" "$SMALL_FILES" $(((SMALL_FILES + 199) / 200)) \
        500 4000 1000 1 >/dev/null ;;
    deep | deep-own | ignored)
      "$bin/bench/tagtrim_tree" --deep "$work/$1" 100000 1 1 >/dev/null
      "$bin/tagtrim-batch" -q --no-ignore "$work/$1" || true
      [ "$1" != ignored ] || ignore_files "$work/$1"
      find "$work/$1" -type f -print0 | xargs -0 cat >/dev/null ;;
  esac
}

# ignore_files TREE: a .gitignore in every tenth folder of TREE, its
# patterns of the usual kinds, none naming a page.
ignore_files() {
  find "$1" -type d | awk 'NR % 10 == 1' | while IFS= read -r folder; do
    printf '%s\n' '# build output' '*.o' '/build/' 'node_modules/' '!keep.txt' 'coverage/**' \
      '*.tmp' 'site/*.map' >"$folder/.gitignore"
  done
}

# fresh CASE: what one run works on, made and synced before the clock starts.
fresh() {
  case $1 in
    page | dd | dd-over)
      rm -f "$work/page" "$work/copy"
      cp "$work/page.src" "$work/page"
      [ "$1" = dd-over ] && cp "$work/page.src" "$work/copy"
      sync ;;
    pages | small | list) rm -rf "${work:?}/$1"; cp -a "$work/$1.src" "$work/$1"; sync ;;
    deep | deep-own | ignored | pipe | filter) ;;
  esac
}

# run CASE DIR: one timed run of the programs in DIR.
run() {
  case $1 in
    page) seconds 1 "$2/tagtrim" "$work/page" ;;
    pages) seconds 0 "$2/tagtrim-batch" -q "$work/pages" ;;
    deep) seconds 0 "$2/tagtrim-batch" --check -q "$work/deep" ;;
    deep-own)
      if [ "$2" = "$bin" ]; then
        seconds 0 "$bin/tagtrim-batch" --check -q --no-ignore "$work/deep-own"
      else
        seconds 0 "$BASELINE/tagtrim-batch" --check -q "$work/deep-own"
      fi ;;
    small) seconds 0 "$2/tagtrim-batch" -q "$work/small" ;;
    list) seconds 0 listed "$2" "$work/list" ;;
    # Both from this build: the ignore files read, or not.
    ignored)
      if [ "$2" = "$bin" ]; then
        seconds 0 "$bin/tagtrim-batch" --check -q "$work/ignored"
      else
        seconds 0 "$bin/tagtrim-batch" --check -q --no-ignore "$work/ignored"
      fi ;;
    # This build's tagtrim, or the copy in the baseline's turn.
    dd | dd-over)
      if [ "$2" = "$BASELINE" ]; then
        seconds 0 dd "if=$work/page" "of=$work/copy" bs=1M conv=fsync status=none
      else
        seconds 1 "$bin/tagtrim" "$work/page"
      fi ;;
    pipe) seconds 0 piped "$work/pipe.src" "$2/tagtrim-batch" - ;;
    filter)
      if [ "$2" = "$BASELINE" ]; then
        seconds 0 piped "$work/filter.src" cat
      else
        seconds 0 piped "$work/filter.src" "$2/tagtrim-batch" -
      fi ;;
  esac
}

# piped PAGE COMMAND...: COMMAND as a filter between two cats, PAGE in;
# all three on the cores of PIN where it is set.
piped() {
  local page=$1
  shift
  if [ -n "${PIN:-}" ]; then
    taskset -c "$PIN" cat "$page" | taskset -c "$PIN" "$@" | taskset -c "$PIN" cat
  else
    cat "$page" | "$@" | cat
  fi
}

# With PIN, a busy loop on each of its cores for the whole run.
if [ -n "${PIN:-}" ]; then
  busy=()
  for core in $(taskset -c "$PIN" sh -c 'grep Cpus_allowed_list /proc/self/status' |
                awk '{ n = split($2, r, ","); for (i = 1; i <= n; i++) {
                         m = split(r[i], b, "-"); for (c = b[1]; c <= b[m]; c++) print c } }'); do
    taskset -c "$core" sh -c 'while :; do :; done' &
    busy+=($!)
  done
  bench_at_exit "kill ${busy[*]}"
fi

# listed DIR TREE: the list form, the names of TREE's pages read from a pipe
# by DIR's tagtrim-batch.
listed() { find "$2" -name '*.html' -print0 | "$1/tagtrim-batch" -q --files0-from=-; }

# One run of a pair, on fresh work: "baseline" or "this"; the pair's ratio
# once both have run.
declare -A took
turn() {
  local dir=$bin
  [ "$2" = baseline ] && dir=$BASELINE
  fresh "$c"
  took[$2]=$(run "$c" "$dir") || exit 1
  [ -n "${took[this]}" ] && [ -n "${took[baseline]}" ] || return 0
  ratios+=("$(awk -v a="${took[this]}" -v b="${took[baseline]}" 'BEGIN { printf "%.6f", a / b }')")
  echo "$c pair $((${#ratios[@]})): this ${took[this]} s, baseline ${took[baseline]} s" >&2
  took=([this]="" [baseline]="")
}

printf '%-6s %6s %8s %8s %8s %8s %8s\n' case pairs median min q1 q3 max
for c in $CASES; do
  prepare "$c"
  ratios=()
  took=([this]="" [baseline]="")
  # The baseline first in the first pair, then the other way round.
  rounds "$PAIRS" turn baseline this
  printf '%s\n' "${ratios[@]}" | spread | awk -v c="$c" \
    '{ printf "%-6s %6d %8.3f %8.3f %8.3f %8.3f %8.3f\n", c, $1, $2, $3, $4, $5, $6 }'
  rm -rf "${work:?}/$c" "$work/$c.src" "$work/page" "$work/copy"
  case $c in dd | dd-over) rm -f "$work/page.src" ;; esac
done
