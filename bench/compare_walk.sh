#!/usr/bin/env bash
# Times tagtrim-batch reading a whole deep tree, named on its command line
# or listed by find, against the fastest programs that read every file of a
# tree, and checks the targets against rg -l.
#
# The tree: tagtrim_tree --deep (bench/tree_gen.cpp, the same bytes on every
# run): FILES pages (100,000) of 0.5 to 60 KB named .html, in folders 10 to
# 14 deep, MARKED per thousand of them (1) with font and size markup.
#
# This measures reading with the page cache warm: the commands run over one
# copy of the tree, again and again, with no fresh copy and no sync between
# runs. That copy was stripped once first, on a fresh synced copy (the rows
# "batch-first" and "list-first", one run each), so that every later run of
# the batch finds nothing to change and only reads, as on any second run.
#   check      tagtrim-batch --check .
#   check-j1   tagtrim-batch --check -j1 .   (for its system time)
#   batch      tagtrim-batch .
#   list       find . -type f -print0 | tagtrim-batch --files0-from=-
#   rg         rg -l -uuu -F -e '<font' ... (the six tags) .
#   cat        find . -type f -print0 | xargs -0 -n200 -P$(nproc) cat >/dev/null
#   sed-sync   sed -i (SED_SCRIPT of bench/common.sh) over a fresh copy of the
#              unstripped tree, then sync: the copy is made and synced
#              before the clock starts and removed after it stops; only in
#              the first SED_ROUNDS rounds (3), it writes the whole tree
# Each round runs every command once, in an order rotated from round to
# round; each run is timed for wall, user and system time (/usr/bin/time,
# the wall from bash's clock) and the table gives the medians.
#
# What is checked, byte for byte, whatever the timings: on the unstripped
# tree, the files that --check lists (list form, and folder form) are the
# files that rg -l lists; after each first run the tree is what perl
# (PERL_SCRIPT, exact on these pages) makes of it. A difference exits 1.
#
# BATCH=/path/to/tagtrim-batch picks the program under test (default: this
# work tree's build). One that refuses a folder operand (exit status 2,
# "Is a directory") has its folder rows skipped, with its reason printed.
# The table goes to the terminal and to a results file under build/results/
# (RESULTS=FILE for another), named at the end.
#
#   bench/compare_walk.sh                        100,000 files, 5 rounds
#   FILES=300 MARKED=50 ROUNDS=1 bench/compare_walk.sh   a smoke run
#   BATCH=/path/to/other/tagtrim-batch ROUNDS=3 bench/compare_walk.sh
# shellcheck disable=SC2016  # the command lines in single quotes expand when they run
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${ROUNDS:-5}
SED_ROUNDS=${SED_ROUNDS:-3}
FILES=${FILES:-100000}
MARKED=${MARKED:-1}
COMMANDS=${COMMANDS:-"check check-j1 batch list rg cat sed-sync"}
JOBS=$(nproc)

source bench/common.sh
need_tools compare_walk.sh time ripgrep perl sed findutils coreutils -- /usr/bin/time rg perl sed

targets=(tagtrim_tree)
[ -z "${BATCH:-}" ] && targets+=(tagtrim-batch)
bench_build "${targets[@]}"
BATCH=${BATCH:-$bin/tagtrim-batch}

bench_work compare_walk
refuse_tmpfs compare_walk.sh "$work"
export SED_SCRIPT PERL_SCRIPT JOBS BATCH

refusal=$(walk_refusal "$BATCH" "$work/probe") || exit 1
folder_rows="check check-j1 batch batch-first"
skipped() { [ -n "$refusal" ] && grep -qw -- "$1" <<<"$folder_rows"; }

# What a command runs in the tree (its current folder), and the exit
# statuses that mean it ran to the end.
command_line() {
  case $1 in
    check) echo '"$BATCH" --check -q .' ;;
    check-j1) echo '"$BATCH" --check -q -j1 .' ;;
    batch | batch-first) echo '"$BATCH" -q .' ;;
    list | list-first) echo 'find . -type f -print0 | "$BATCH" -q --files0-from=-' ;;
    rg) echo "rg -l -uuu -F -e '<font' -e '</font>' -e '<small>' -e '<large>' -e '</small>' -e '</large>' ." ;;
    cat) echo 'find . -type f -print0 | xargs -0 -n200 -P"$JOBS" cat >/dev/null' ;;
    sed-sync) echo 'find . -type f -print0 | LC_ALL=C xargs -0 -n200 -P"$JOBS" sed -i -e "$SED_SCRIPT" && sync' ;;
  esac
}
completed() {
  case $1.$2 in
    rg.0 | rg.1 | *.0) return 0 ;;  # rg says 1 when it finds nothing
    *) return 1 ;;
  esac
}

# Runs command $1 in folder $2; sets wall, user, sys (seconds) and peak (kB).
run_once() {
  local name=$1 dir=$2 status=0 start end
  start=$EPOCHREALTIME
  (cd "$dir" && /usr/bin/time -f '%U %S %M' -o "$work/usage" bash -c "$(command_line "$name")" >"$work/out") ||
    status=$?
  end=$EPOCHREALTIME
  if ! completed "$name" "$status"; then
    case $name.$status in
      check*.1) mismatch "$name finds files to change in the tree it stripped" ;;
      *) echo "compare_walk.sh: $name failed in $dir with status $status" >&2 ;;
    esac
    [ -e "$work/mismatch" ] && exit 1
    exit 2
  fi
  read -r user sys peak < <(tail -n 1 "$work/usage")
  wall=$(elapsed "$start" "$end")
}

# The sorted names that a listing in $1 gives, without a leading "./".
names() { sed 's|^\./||' "$1" | LC_ALL=C sort; }

# A line "sum  ./name" for every file of the tree in the current folder.
sums() { find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha1sum; }

# same_as_expected NAME: the tree $work/NAME holds what stripping should leave.
same_as_expected() { (cd "$work/$1" && sums) >"$work/sums.$1" && cmp -s "$work/sums.$1" "$work/sums.expected"; }

mismatch() { echo "compare_walk.sh: MISMATCH: $*" >&2; touch "$work/mismatch"; }

# fresh_copy NAME: a copy of the unstripped tree, on the disk before the clock starts.
fresh_copy() { rm -rf "${work:?}/$1"; cp -a "$work/tree" "$work/$1"; sync; }

"$bin/bench/tagtrim_tree" --deep "$work/tree" "$FILES" "$MARKED" 1
folders=$(find "$work/tree" -type d | wc -l)
mb=$(du -s --block-size=1000000 --apparent-size "$work/tree" | cut -f1)

# What the tree should hold once stripped: rg's files through perl, the
# others as they are.
(cd "$work/tree" && eval "$(command_line rg)" >"$work/out") || [ $? = 1 ]
names "$work/out" >"$work/marked.rg"
(cd "$work/tree" && sums) >"$work/sums.tree"
while read -r name; do
  printf '%s  ./%s\n' "$(perl -0777 -pe "$PERL_SCRIPT" "$work/tree/$name" | sha1sum | cut -c1-40)" "$name"
done <"$work/marked.rg" >"$work/sums.perl"
awk 'NR == FNR { perl[$2] = $0; next } { print ($2 in perl) ? perl[$2] : $0 }' \
  "$work/sums.perl" "$work/sums.tree" >"$work/sums.expected"

# What --check lists on the unstripped tree, in both forms.
check_lists() {
  local form=$1 line=$2 status=0
  (cd "$work/tree" && eval "$line" >"$work/out") || status=$?
  [ "$status" = 0 ] || [ "$status" = 1 ] || { echo "compare_walk.sh: $form --check failed with status $status" >&2; exit 2; }
  names "$work/out" | cmp -s - "$work/marked.rg" ||
    mismatch "$form --check lists other files than rg -l ($(names "$work/out" | wc -l) against $(wc -l <"$work/marked.rg"))"
}
check_lists list 'find . -type f -print0 | "$BATCH" --check -q --files0-from=-'
skipped check || check_lists folder '"$BATCH" --check -q .'

declare -A walls users syss peaks
record() {
  walls[$1]+=" $wall"; users[$1]+=" $user"; syss[$1]+=" $sys"
  [ "${peak:-0}" -gt "${peaks[$1]:-0}" ] && peaks[$1]=$peak
  return 0
}

# The first runs, each on a fresh copy; the last one kept is the warm tree.
for name in list-first batch-first; do
  skipped "$name" && continue
  fresh_copy "$name"
  run_once "$name" "$work/$name"
  record "$name"
  same_as_expected "$name" || mismatch "$name: the stripped tree is not perl's"
  rm -rf "$work/warm"
  mv "$work/$name" "$work/warm"
done
# Everything read once before the clock starts, whatever the first runs left.
(cd "$work/warm" && eval "$(command_line cat)")

active=()
for name in $COMMANDS; do
  if skipped "$name"; then continue; fi
  active+=("$name")
done
# One turn of command $2 in round $1 over the warm tree; sed-sync on a fresh
# copy, in the first SED_ROUNDS rounds only.
# shellcheck disable=SC2317  # called by rounds
turn() {
  local name=$2
  if [ "$name" = sed-sync ]; then
    [ "$1" -ge "$SED_ROUNDS" ] && return 0
    fresh_copy sed
    run_once sed-sync "$work/sed"
    rm -rf "$work/sed"
    sync  # its frees done before the next command
  else
    run_once "$name" "$work/warm"
  fi
  record "$name"
}
rounds "$ROUNDS" turn "${active[@]}"
same_as_expected warm || mismatch "the warm tree changed under the rereading runs"

bench_results compare_walk
declare -A wall_median sys_median
rg_wall=$(median <<<"${walls[rg]:-}")

echo "Tree: $FILES files, $folders folders, $mb MB; $JOBS cores seen; $ROUNDS rounds (sed-sync $((SED_ROUNDS < ROUNDS ? SED_ROUNDS : ROUNDS))), medians; warm page cache"
echo "Program under test: $BATCH"
[ -n "$refusal" ] && echo "Skipped, the program refuses a folder operand ($refusal): $folder_rows"
echo
echo "| command | runs | wall s | user s | system s | peak RSS MiB | wall / rg |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for name in list-first batch-first "${active[@]}"; do
  [ -n "${walls[$name]:-}" ] || continue
  wall_median[$name]=$(median <<<"${walls[$name]}")
  sys_median[$name]=$(median <<<"${syss[$name]}")
  awk -v n="$name" -v r="$(wc -w <<<"${walls[$name]}")" -v w="${wall_median[$name]}" \
    -v u="$(median <<<"${users[$name]}")" -v s="${sys_median[$name]}" -v p="${peaks[$name]:-0}" -v g="$rg_wall" \
    'BEGIN { printf "| %s | %d | %.3f | %.2f | %.2f | %.1f | %s |\n", n, r, w, u, s, p / 1024, (g > 0 ? sprintf("%.2f", w / g) : "") }'
done

# target NAME LIMIT A B TEXT: A / B at most LIMIT.
target() {
  local a=${wall_median[$3]:-} b=${wall_median[$4]:-}
  [ "$1" = system ] && { a=${sys_median[$3]:-}; b=${sys_median[$4]:-}; }
  if [ -z "$a" ] || [ -z "$b" ]; then
    echo "SKIP  $5"
    return
  fi
  awk -v a="$a" -v b="$b" -v l="$2" -v t="$5" \
    'BEGIN { r = b > 0 ? a / b : 0; printf "%s  %s: %.3f s / %.3f s = %.2f x\n", (b > 0 && r <= l) ? "PASS" : "MISS", t, a, b, r }'
}
echo
target wall 1.5 check rg "--check DIR at most 1.5 x rg -l's wall"
target system 3 check check-j1 "--check DIR's system time at -j$JOBS at most 3 x that at -j1"
target wall 2 batch rg "tagtrim-batch DIR, nothing to change, at most 2 x rg -l's wall"
target wall 2 list rg "find | tagtrim-batch --files0-from=-, nothing to change, at most 2 x rg -l's wall"
[ -n "${peaks[check]:-}" ] && awk -v p="${peaks[check]}" 'BEGIN { printf "Peak RSS of --check DIR: %.1f MiB\n", p / 1024 }'

[ -e "$work/mismatch" ] && exit 1
exit 0
