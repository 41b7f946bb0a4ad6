#!/usr/bin/env bash
# Times the whole tool against plain copies of the same file and against
# other ways to strip the same markup, on the generated inputs at several
# sizes, and draws the times against the size into docs/performance.png.
#
# The copies: cat into a new file; dd with conv=fsync into a new file (the
# durable copy); dd the same way over an existing copy of the same size
# ("dd-over"), which, like any rewrite of a file, also pays for the old
# content's blocks being freed; and tagtrim_floor, the tool's own safe
# rewrite with nothing to remove, the least that rewriting the file safely
# costs on this disk.
#
#   bench/compare.sh            all inputs at 1, 2, 8, 32 and 100 MB, 5 runs each
#   REPS=3 SIZES="1 8" KINDS="html plain" bench/compare.sh
#   BASELINE=/path/to/an/older/tagtrim bench/compare.sh
#
# With BASELINE, that program takes its turns too, as "baseline", so that a
# change to the tool is measured against the tool before it in one run.
#
# Every run works on a fresh copy of the input, synced first, in a folder
# under build/ on the same disk as the work tree. The runs of one input and
# size are interleaved: each repetition runs every command once, in turn;
# the copies and the tool have all their repetitions first, then sed, perl
# and the reference have theirs.
# A command whose run takes longer than SLOW seconds (default 20) gets no
# more runs on that input, at that size or above; a run is stopped after
# LIMIT seconds (default 300). The slow literal reference runs at 1 MB and
# below only. The table goes to the terminal and to a results file under
# build/results/ (RESULTS=FILE for another), named at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

REPS=${REPS:-5}
SIZES=${SIZES:-"1 2 8 32 100"}  # in MB of 1,000,000 bytes
KINDS=${KINDS:-"html back-to-back nested open-fonts plain"}
SLOW=${SLOW:-20}
LIMIT=${LIMIT:-300}
PLOT=${PLOT:-docs/performance.png}
MB=1000000

source bench/common.sh
need_tools compare.sh libbenchmark-dev time gnuplot-nox perl sed coreutils -- /usr/bin/time gnuplot perl sed

bench_build tagtrim tagtrim_gen tagtrim_reference tagtrim_floor
bench_work compare
refuse_tmpfs compare.sh "$work"
bench_results compare

# Runs command NAME once on the fresh copy $work/f (and $work/g as the
# output of the copies); prints "seconds peak-kB", or "timeout".
run_once() {
  local name=$1
  local -a command
  case $name in
    tagtrim) command=("$bin/tagtrim" "$work/f") ;;
    baseline) command=("$BASELINE" "$work/f") ;;
    cat) command=(sh -c 'exec cat -- "$0" > "$1"' "$work/f" "$work/g") ;;
    dd | dd-over) command=(dd "if=$work/f" "of=$work/g" bs=1M conv=fsync status=none) ;;
    floor) command=("$bin/bench/tagtrim_floor" "$work/f") ;;
    sed) command=(env LC_ALL=C sed -i -e "$SED_SCRIPT" "$work/f") ;;
    perl) command=(env LC_ALL=C perl -0777 -pi -e "$PERL_SCRIPT" "$work/f") ;;
    reference) command=("$bin/bench/tagtrim_reference" "$work/f") ;;
  esac
  cp "$work/input" "$work/f"
  rm -f "$work/g"
  [ "$name" = dd-over ] && cp "$work/input" "$work/g"
  sync -f "$work"  # nothing left for the disk to write from earlier runs
  local start=$EPOCHREALTIME status=0
  timeout "$LIMIT" /usr/bin/time -v -o "$work/usage" "${command[@]}" || status=$?
  local end=$EPOCHREALTIME
  if [ "$status" = 124 ]; then
    echo timeout
    return
  fi
  # A completed run of the tool exits 1; everything else exits 0.
  if [ "$status" != "$([ "$name" = tagtrim ] || [ "$name" = baseline ] && echo 1 || echo 0)" ]; then
    echo "compare.sh: $name failed with status $status" >&2
    exit 2
  fi
  local peak
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/usage")
  echo "$(elapsed "$start" "$end") $peak"
}

# One turn of command $2 on the current input: its time and peak kept, its
# result checked against the tool's.
# shellcheck disable=SC2317  # called by rounds
turn() {
  local name=$2 result seconds peak
  [ -n "${too_slow[$kind.$name]:-}" ] && return 0
  result=$(run_once "$name") || exit 2
  if [ "$result" = timeout ]; then
    too_slow[$kind.$name]="over ${LIMIT} s at $size MB"
    return 0
  fi
  read -r seconds peak <<<"$result"
  times[$name]+=" $seconds"
  [ "$peak" -gt "${peaks[$name]}" ] && peaks[$name]=$peak
  awk -v s="$seconds" -v l="$SLOW" 'BEGIN { exit !(s > l) }' &&
    too_slow[$kind.$name]="over $SLOW s at $size MB"
  case $name in
    tagtrim) cp "$work/f" "$work/expected" ;;
    perl | reference | baseline)
      cmp -s "$work/f" "$work/expected" ||
        echo "compare.sh: MISMATCH: $name and tagtrim differ on $kind at $size MB" >&2 ;;
  esac
  return 0
}

commands=(tagtrim dd dd-over floor cat sed perl reference)
[ -n "${BASELINE:-}" ] && commands+=(baseline)
declare -A too_slow times peaks

echo "Runs: $REPS per command, median; inputs and copies in $work ($(stat -f -c %T "$work"))"
echo
echo "| input | MB | command | runs | median s | MB/s | peak RSS MiB | tagtrim / command |"
echo "|---|---:|---|---:|---:|---:|---:|---:|"
for kind in $KINDS; do
  for size in $SIZES; do
    bytes=$((size * MB))
    "$bin/bench/tagtrim_gen" "$kind" "$bytes" "$work/input"
    active=()
    for name in "${commands[@]}"; do
      [ "$name" = reference ] && [ "$size" -gt 1 ] && continue
      [ -n "${too_slow[$kind.$name]:-}" ] && continue
      active+=("$name")
      times[$name]=""
      peaks[$name]=0
    done
    # The copies and the tool take their turns among themselves first, then
    # the other ways to strip: sed and perl fill and free hundreds of MB, and
    # on a virtual machine whatever runs next pays for taking that memory
    # again (the host reclaims freed memory), which would be charged to the
    # quick commands that happened to follow them.
    quick=() slow=()
    for name in "${active[@]}"; do
      case $name in
        sed | perl | reference) slow+=("$name") ;;
        *) quick+=("$name") ;;
      esac
    done
    rounds "$REPS" turn "${quick[@]}"
    rounds "$REPS" turn "${slow[@]}"
    tagtrim_median=$(median <<<"${times[tagtrim]# }")
    for name in "${active[@]}"; do
      if [ -z "${times[$name]}" ]; then
        echo "| $kind | $size | $name | 0 | ${too_slow[$kind.$name]} | | | |"
        continue
      fi
      m=$(median <<<"${times[$name]# }")
      runs=$(wc -w <<<"${times[$name]}")
      echo "$size $m" >>"$work/$kind.$name.dat"
      awk -v k="$kind" -v s="$size" -v n="$name" -v r="$runs" -v m="$m" -v p="${peaks[$name]}" -v t="$tagtrim_median" \
        'BEGIN { printf "| %s | %d | %s | %d | %.4f | %.0f | %.1f | %.3f |\n", k, s, n, r, m, s / m, p / 1024, t / m }'
      if [ "$name" = tagtrim ]; then
        awk -v p="${peaks[$name]}" -v b="$bytes" 'BEGIN { exit !(p * 1024 > 1.1 * b + 8 * 1048576) }' &&
          echo "compare.sh: tagtrim peaked at ${peaks[$name]} kB on $kind at $size MB, over 1.1 x size + 8 MiB" >&2
      fi
    done
  done
done

# Time against size, both on log scales, one panel for each input.
{
  echo "set terminal pngcairo size 1400,900 font ',10'"
  echo "set output '$PWD/$PLOT'"
  echo "set logscale xy; set grid; set key top left"
  echo "set xlabel 'input size (MB)'; set ylabel 'median time (s)'"
  echo "set multiplot layout 2,3 title 'tagtrim against other commands (median of $REPS runs)'"
  for kind in $KINDS; do
    plots=()
    for name in "${commands[@]}"; do
      [ -s "$work/$kind.$name.dat" ] && plots+=("'$work/$kind.$name.dat' using 1:2 with linespoints title '$name'")
    done
    echo "set title '$kind'"
    (IFS=,; echo "plot ${plots[*]}")
  done
  echo "unset multiplot"
} >"$work/plot.gp"
mkdir -p "$(dirname "$PLOT")"
gnuplot "$work/plot.gp"
echo
echo "Plot: $PLOT"
