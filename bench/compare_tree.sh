#!/usr/bin/env bash
# Times tagtrim-batch on whole trees of files against the other ways to
# strip the same markup from every file of a tree, and draws the medians
# into docs/performance-batch.png.
#
# The trees (bench/tree_gen.cpp, the same bytes on every run):
#   pages     10,000 pages of 2 to 60 KB in 50 folders, all with font and size markup
#   small     100,000 files of 0.5 to 4 KB in 500 folders, all with markup
#   small10k  10,000 files of the same sizes in 50 folders: the 100,000 files'
#             time against it tells how the batch scales with the number of files
#   few       10,000 pages of 2 to 60 KB in 50 folders, 2% of them with markup,
#             like most documentation trees (and every tree on a second run)
#
# The commands, each over every file of a fresh copy of the tree:
#   batch      find -print0 | tagtrim-batch --files0-from=-
#   xargs-n1   find -print0 | xargs -0 -n1 -P$(nproc) tagtrim
#   sed-sync   find -print0 | xargs -0 -n200 -P$(nproc) sed -i (the six
#              substitutions), then sync: sed makes one pass over each line,
#              so its result differs wherever a tag spans lines or a removal
#              joins a new tag; it is the speed to beat, not the same result
#   sed        the same without the sync: not durable (the stretch)
#   perl       find -print0 | xargs -0 -n200 -P$(nproc) perl -0777 -pi repeating
#              each substitution in the tool's order: the tool's result, not
#              durable
#   find-exec  find -type f -exec tagtrim {} \; (slow: only on the trees of
#              EXEC_ON, EXEC_ROUNDS times)
#
#   bench/compare_tree.sh                       every tree, 5 rounds
#   ROUNDS=3 TREES="pages few" bench/compare_tree.sh
#   TREES=tiny ROUNDS=1 PLOT= bench/compare_tree.sh   a smoke run (300 files)
#   BASELINE=/path/to/an/older/tagtrim-batch bench/compare_tree.sh
#                                               that program takes its turns too,
#                                               as "baseline"
#   WRITER=1500 bench/compare_tree.sh           with another program writing
#                                               1500 MB without syncing during
#                                               every run
#
# Every run works on a fresh copy of the tree (cp -a, then sync), in a folder
# under build/ on the same disk as the work tree. The runs of one tree are
# interleaved: each round runs every command once, in an order rotated from
# round to round. The first run of each command is checked against the
# first run of the batch: perl, xargs-n1 and find-exec must give the same
# bytes (the script exits 1 when one does not); sed is told apart as
# inexact. The batch's peak memory is measured with /usr/bin/time -v. The
# table goes to the terminal and to a results file under build/results/
# (RESULTS=FILE for another), named at the end.
# shellcheck disable=SC2016  # the command lines in single quotes expand when they run
# shellcheck disable=SC2317  # what a turn calls, reached through rounds
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${ROUNDS:-5}
TREES=${TREES:-"pages small small10k few"}
COMMANDS=${COMMANDS:-"batch xargs-n1 sed-sync sed perl find-exec"}
[ -n "${BASELINE:-}" ] && COMMANDS+=" baseline"
EXEC_ON=${EXEC_ON:-"pages small10k tiny"}
EXEC_ROUNDS=${EXEC_ROUNDS:-1}
WRITER=${WRITER:-0}  # MB another program writes during each run, 0: none
PLOT=${PLOT-docs/performance-batch.png}
JOBS=$(nproc)

source bench/common.sh
needed=(time perl sed findutils coreutils)
[ -n "$PLOT" ] && needed+=(gnuplot-nox)
need_tools compare_tree.sh "${needed[@]}" -- /usr/bin/time perl sed

bench_build tagtrim tagtrim-batch tagtrim_tree
bench_work compare_tree
writer_pid=
bench_at_exit '[ -z "$writer_pid" ] || kill "$writer_pid" 2>/dev/null'
refuse_tmpfs compare_tree.sh "$work"
bench_results compare_tree

export SED_SCRIPT PERL_SCRIPT JOBS bin BASELINE

tree_arguments() {
  case $1 in
    pages) echo "10000 50 2000 60000 1000" ;;
    small) echo "100000 500 500 4000 1000" ;;
    small10k) echo "10000 50 500 4000 1000" ;;
    few) echo "10000 50 2000 60000 20" ;;
    tiny) echo "300 3 500 20000 500" ;;
    *) echo "compare_tree.sh: $1: unknown tree" >&2; exit 2 ;;
  esac
}

# What a command runs in the copy $1 (its current folder).
command_line() {
  case $1 in
    batch) echo 'find . -type f -print0 | /usr/bin/time -v -o ../usage "$bin/tagtrim-batch" --files0-from=-' ;;
    baseline) echo 'find . -type f -print0 | /usr/bin/time -v -o ../usage "$BASELINE" --files0-from=-' ;;
    xargs-n1) echo 'find . -type f -print0 | xargs -0 -n1 -P"$JOBS" "$bin/tagtrim"' ;;
    sed-sync) echo 'find . -type f -print0 | LC_ALL=C xargs -0 -n200 -P"$JOBS" sed -i -e "$SED_SCRIPT" && sync' ;;
    sed) echo 'find . -type f -print0 | LC_ALL=C xargs -0 -n200 -P"$JOBS" sed -i -e "$SED_SCRIPT"' ;;
    perl) echo 'find . -type f -print0 | LC_ALL=C xargs -0 -n200 -P"$JOBS" perl -0777 -pi -e "$PERL_SCRIPT"' ;;
    find-exec) echo 'find . -type f -exec "$bin/tagtrim" {} \;' ;;
  esac
}

# One digest of every name and byte of the tree in the current folder.
digest() { find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha1sum | sha1sum | cut -c1-40; }

# Runs command $2 once on a fresh copy of tree $1; sets `seconds` and `peak`
# (kB).
run_once() {
  local tree=$1 name=$2 copy=$work/copy
  rm -rf "$copy" "$work/usage"
  cp -a "$work/tree.$tree" "$copy"
  sync  # nothing left for the disk to write from the copy or earlier runs
  if [ "$WRITER" != 0 ]; then
    dd if=/dev/zero of="$work/writer" bs=1M count="$WRITER" status=none &
    writer_pid=$!
    sleep 0.5  # let it fill the cache for a moment first
  fi
  local start=$EPOCHREALTIME status=0
  (cd "$copy" && eval "$(command_line "$name")") || status=$?
  local end=$EPOCHREALTIME
  if [ -n "$writer_pid" ]; then
    wait "$writer_pid" || true
    writer_pid=
    rm -f "$work/writer"
  fi
  # A completed run of tagtrim exits 1 (xargs says 123 then, find 0).
  case $name.$status in
    batch.0 | baseline.0 | sed*.0 | perl.0 | xargs-n1.123 | find-exec.0) ;;
    *) echo "compare_tree.sh: $name failed on $tree with status $status" >&2; exit 2 ;;
  esac
  peak=0
  [ -s "$work/usage" ] && peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/usage")
  if [ -z "${checked[$name]:-}" ]; then
    checked[$name]=1
    local sum
    sum=$(cd "$copy" && digest)
    if [ "$name" = batch ]; then
      expected=$sum
    elif [ "$sum" != "$expected" ]; then
      case $name in
        sed*) echo "compare_tree.sh: $tree: sed's result differs from the batch's, as expected (sed is inexact)" >&2 ;;
        *) echo "compare_tree.sh: MISMATCH: $name and batch differ on $tree" >&2
           touch "$work/mismatch" ;;
      esac
    fi
  fi
  seconds=$(elapsed "$start" "$end")
}

# One turn of command $2 in round $1 on the current tree; find-exec only in
# the first EXEC_ROUNDS rounds.
turn() {
  local name=$2
  [ "$name" = find-exec ] && [ "$1" -ge "$EXEC_ROUNDS" ] && return 0
  run_once "$tree" "$name"
  times[$name]+=" $seconds"
  [ "$peak" -gt "${peaks[$name]}" ] && peaks[$name]=$peak
  return 0
}

declare -A times peaks checked batch_median
echo "Rounds: $ROUNDS, median; $JOBS cores seen; copies in $work ($(stat -f -c %T "$work"))"
[ "$WRITER" != 0 ] && echo "Another program writes $WRITER MB without syncing during every run."
echo
echo "| tree | files | MB | command | runs | median s | peak RSS MiB | batch / command |"
echo "|---|---:|---:|---|---:|---:|---:|---:|"
for tree in $TREES; do
  read -r files folders min max marked <<<"$(tree_arguments "$tree")"
  "$bin/bench/tagtrim_tree" "$work/tree.$tree" "$files" "$folders" "$min" "$max" "$marked" 1
  mb=$(du -s --block-size=1000000 --apparent-size "$work/tree.$tree" | cut -f1)
  active=()
  for name in $COMMANDS; do
    [ "$name" = find-exec ] && ! grep -qw "$tree" <<<"$EXEC_ON" && continue
    active+=("$name")
    times[$name]=""
    peaks[$name]=0
  done
  checked=()
  expected=
  # The batch runs first in the first round, to give the others its result.
  rounds "$ROUNDS" turn "${active[@]}"
  rm -rf "$work/copy"
  base=$(median <<<"${times[batch]# }")
  batch_median[$tree]=$base
  for name in "${active[@]}"; do
    m=$(median <<<"${times[$name]# }")
    runs=$(wc -w <<<"${times[$name]}")
    echo "$tree $name $m" >>"$work/medians"
    awk -v t="$tree" -v f="$files" -v mb="$mb" -v n="$name" -v r="$runs" -v m="$m" -v p="${peaks[$name]}" -v b="$base" \
      'BEGIN { printf "| %s | %d | %d | %s | %d | %.3f | %s | %.3f |\n", t, f, mb, n, r, m, p ? sprintf("%.1f", p / 1024) : "", b / m }'
  done
  rm -rf "$work/tree.$tree"
done

if [ -n "${batch_median[small]:-}" ] && [ -n "${batch_median[small10k]:-}" ]; then
  echo
  awk -v a="${batch_median[small]}" -v b="${batch_median[small10k]}" \
    'BEGIN { printf "batch: 100,000 small files / 10,000 of the same sizes: %.2f x\n", a / b }'
fi

status=0
[ -e "$work/mismatch" ] && status=1
[ -n "$PLOT" ] || exit "$status"
command -v gnuplot >/dev/null || { echo "compare_tree.sh: no gnuplot, no plot" >&2; exit "$status"; }
# One group of bars for each tree, one bar for each command, on a log scale.
{
  echo "set terminal pngcairo size 1200,600 font ',10'"
  echo "set output '$PWD/$PLOT'"
  echo "set style data histograms; set style histogram clustered gap 1; set style fill solid 0.8 border -1"
  echo "set logscale y; set grid ytics; set key top left; set ylabel 'median wall time (s)'"
  echo "set title 'tagtrim-batch against other ways to strip a tree (median of $ROUNDS runs, fresh synced copies)'"
  cols=()
  col=2
  for name in $COMMANDS; do
    awk -v n="$name" '$2 == n { found = 1 } END { exit !found }' "$work/medians" &&
      cols+=("'$work/plot.dat' using $col:xtic(1) title '$name'")
    col=$((col + 1))
  done
  (IFS=,; echo "plot ${cols[*]}")
} >"$work/plot.gp"
for tree in $TREES; do
  line=$tree
  for name in $COMMANDS; do
    value=$(awk -v t="$tree" -v n="$name" '$1 == t && $2 == n { print $3 }' "$work/medians")
    line+=" ${value:-NaN}"
  done
  echo "$line"
done >"$work/plot.dat"
mkdir -p "$(dirname "$PLOT")"
gnuplot "$work/plot.gp"
echo
echo "Plot: $PLOT"
exit "$status"
