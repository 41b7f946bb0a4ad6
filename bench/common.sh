# shellcheck shell=bash
# Shared by every script in bench/, sourced from the top of the work tree:
# the build, the work folder and its removal at exit, the results file, the
# rounds, the clock and the medians, and the commands that the comparisons
# run beside the tool. A script goes
#   source bench/common.sh
#   bench_build TARGET...    (sets bin)
#   bench_work NAME          (sets work; removed at exit)
#   bench_results NAME       (what it prints goes to a results file too)
# and then times its runs in rounds, with rounds, elapsed and median.

# bench_build TARGET...: configures the default preset and builds TARGETs in
# it; bin is its build folder. CMAKE_BUILD_PARALLEL_LEVEL sets the jobs (6).
bench_build() {
  cmake --preset default >/dev/null
  cmake --build --preset default -j "${CMAKE_BUILD_PARALLEL_LEVEL:-6}" --target "$@" >/dev/null
  # shellcheck disable=SC2034  # used by the scripts that source this
  bin=$PWD/build/default
}

# bench_work NAME: a new folder NAME.XXXXXX under build/, on the disk of the
# work tree, or under $BENCH_DIR where set (another file system), by its
# real path (strace shows descriptors so) in work. It is removed at exit,
# after the commands given to bench_at_exit.
bench_exit_commands=()
bench_work() {
  mkdir -p "$PWD/build"
  work=$(mktemp -d "${BENCH_DIR:-$PWD/build}/$1.XXXXXX")
  work=$(realpath "$work")
  trap bench_exit EXIT
}
bench_at_exit() { bench_exit_commands+=("$1"); }
bench_exit() {
  local command
  for command in "${bench_exit_commands[@]}"; do eval "$command" || true; done
  [ -z "${work:-}" ] || rm -rf "$work"
  bench_results_close
}

# bench_results NAME: what the script prints on standard output from here on
# goes into a results file of its own as well, build/results/NAME-TIME.txt
# (RESULTS=FILE for another), whose name is said at exit; the raw tables are
# taken from there, never copied into the docs by hand. Needs bench_work's
# trap.
bench_results() {
  results=${RESULTS:-$PWD/build/results/$1-$(date -u +%Y%m%dT%H%M%SZ).txt}
  mkdir -p "$(dirname "$results")"
  exec > >(tee "$results")
  bench_tee=$!
}
bench_results_close() {
  [ -n "${bench_tee:-}" ] || return 0
  exec >&-  # tee sees the end, writes the last lines and exits
  wait "$bench_tee" 2>/dev/null || true
  bench_tee=
  echo "Results: $results" >&2
}

# rounds N TURN NAME...: N rounds, each calling TURN ROUND NAME once for
# every NAME, in an order rotated by one from round to round so that no NAME
# always follows the same one; round 0 takes them in the order given. With
# two NAMEs, the rounds are pairs in alternating order. TURN returns 0.
rounds() {
  local rounds_n=$1 rounds_turn=$2 rounds_round rounds_i
  shift 2
  local rounds_names=("$@")
  for ((rounds_round = 0; rounds_round < rounds_n; rounds_round++)); do
    for ((rounds_i = 0; rounds_i < ${#rounds_names[@]}; rounds_i++)); do
      "$rounds_turn" "$rounds_round" "${rounds_names[(rounds_i + rounds_round) % ${#rounds_names[@]}]}"
    done
  done
}

# elapsed START END: the seconds between two readings of $EPOCHREALTIME.
elapsed() { awk -v a="${1/,/.}" -v b="${2/,/.}" 'BEGIN { printf "%.6f", b - a }'; }

# median: the median of the numbers on standard input, separated by spaces
# or lines (the mean of the middle two for an even count).
median() {
  tr ' ' '\n' | sed '/^$/d' | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# spread: "count median min q1 q3 max" of the numbers on standard input, one
# a line, the median and quartiles taken as ranks (the lower middle for an
# even count).
spread() {
  sed '/^$/d' | sort -g | awk '
    { r[NR] = $1 }
    END { n = NR; print n, r[int((n + 1) / 2)], r[1], r[int((n + 3) / 4)], r[n + 1 - int((n + 3) / 4)], r[n] }'
}

# The same removals as the tool, for the other programs. sed makes one pass
# over each line, so its result differs wherever a tag spans lines or a
# removal joins a new tag. perl repeats each substitution until nothing is
# left to remove, in the tool's order, which gives the tool's result: for
# the five fixed tags any order of removal does, since none of them can
# overlap itself; for opening font tags it holds on these inputs, and the
# scripts check it byte for byte.
# shellcheck disable=SC2034  # used by the scripts that source this
SED_SCRIPT='s/<font[^>]*>//g; s/<\/font>//g; s/<small>//g; s/<large>//g; s/<\/small>//g; s/<\/large>//g'
# shellcheck disable=SC2034
PERL_SCRIPT='1 while s/<font[^>]*>//g; 1 while s/<\/font>//g; 1 while s/<small>//g; 1 while s/<large>//g; 1 while s/<\/small>//g; 1 while s/<\/large>//g'

# need_tools SCRIPT PACKAGES -- TOOLS: as root, installs what is missing of
# PACKAGES (with the build tools); otherwise says which to install when one
# of TOOLS is missing, and exits 2.
need_tools() {
  local script=$1 packages=() tool
  shift
  while [ "$1" != -- ]; do packages+=("$1"); shift; done
  shift
  if [ "$(id -u)" = 0 ]; then
    source .ci/lib.sh
    need_packages cmake ninja-build g++ "${packages[@]}"
    return
  fi
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "$script: $tool is missing; install: sudo apt-get install ${packages[*]}" >&2; exit 2; }
  done
}

# refuse_tmpfs SCRIPT DIR: the timings are of a disk, and DIR must be on one.
refuse_tmpfs() {
  if [ "$(stat -f -c %T "$2")" = tmpfs ]; then
    echo "$1: $2 is on tmpfs, not on a disk" >&2
    exit 2
  fi
}

# walk_refusal BATCH DIR: prints nothing when BATCH takes a folder operand
# (it checks a new folder DIR holding one clean page), BATCH's complaint when
# it refuses one (exit status 2), so that a script can skip the folder forms
# of a program that lacks them. Any other answer is wrong: it says so and
# fails.
walk_refusal() {
  local batch=$1 dir=$2 status=0
  mkdir "$dir"
  printf '<p>plain</p>\n' >"$dir/page.html"
  "$batch" --check -q "$dir" >"$dir.out" 2>&1 || status=$?
  case $status in
    0) ;;
    2) head -n 1 "$dir.out"; [ -s "$dir.out" ] || echo "exit status 2" ;;
    *) echo "MISMATCH: $batch --check exits $status on a folder of one clean page" >&2
       rm -rf "$dir" "$dir.out"
       return 1 ;;
  esac
  rm -rf "$dir" "$dir.out"
}
