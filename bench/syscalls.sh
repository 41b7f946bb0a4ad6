#!/usr/bin/env bash
# Counts the system calls that tagtrim-batch makes for each file it leaves
# unchanged, on a clean tree of FILES pages (2,000) in FOLDERS folders (100)
# made by tagtrim_tree, at -j1, in four forms:
#   walk-check   tagtrim-batch --check -j1 .
#   walk         tagtrim-batch -j1 .
#   list-check   tagtrim-batch --check -j1 --files0-from=NAMES
#   list         tagtrim-batch -j1 --files0-from=NAMES
# (NAMES written by find beforehand, so that only the batch is traced).
#
# Each form runs under strace -f -y (every thread, each descriptor shown
# with its path), and each call is put down to what it is about: the object
# is the descriptor's path, joined with the name for the *at calls. A call
# about a folder of the tree (its openat, getdents64, fstatfs, fstat, close,
# or an fstatat of a folder's entry that is a folder) is per-folder work,
# paid once a folder; a call that the same form makes on an empty tree
# (starting, ending, threads) is paid once a run. The rest, divided by the
# files, is the count per unchanged file. strace -c alone could not tell a
# folder's fstatfs from a file's, so the counts come from the full trace.
# The list forms open the folders of each name again for each file, so
# their folder work is shown both apart and included.
#
# CHECK=1 exits 1 when a walk form makes more than 8 calls per unchanged
# file; a program that refuses a folder operand (exit status 2) has its walk
# forms skipped, with its reason, and is not held to that.
#
#   bench/syscalls.sh
#   CHECK=1 BATCH=/path/to/tagtrim-batch bench/syscalls.sh
#   FILES=300 FOLDERS=10 bench/syscalls.sh       a smoke run
# The counts go to the terminal and to a results file under build/results/
# (RESULTS=FILE for another), named at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

FILES=${FILES:-2000}
FOLDERS=${FOLDERS:-100}
CHECK=${CHECK:-0}
LIMIT=8

source bench/common.sh
need_tools syscalls.sh strace findutils -- strace

targets=(tagtrim_tree)
[ -z "${BATCH:-}" ] && targets+=(tagtrim-batch)
bench_build "${targets[@]}"
BATCH=${BATCH:-$bin/tagtrim-batch}

bench_work syscalls  # by its real path, as strace shows descriptors
bench_results syscalls
refusal=$(walk_refusal "$BATCH" "$work/probe") || exit 1

"$bin/bench/tagtrim_tree" "$work/tree" "$FILES" "$FOLDERS" 500 4000 0 1
mkdir "$work/empty"
(cd "$work/tree" && find . -type f -print0) >"$work/names"
: >"$work/no-names"

# trace FORM TREE NAMES OUT: runs FORM in TREE under strace, into OUT.
trace() {
  local form=$1 dir=$2 names=$3 args=()
  case $form in
    walk-check) args=(--check -q -j1 .) ;;
    walk) args=(-q -j1 .) ;;
    list-check) args=(--check -q -j1 --files0-from="$names") ;;
    list) args=(-q -j1 --files0-from="$names") ;;
  esac
  local status=0
  (cd "$dir" && strace -f -qq -y -s 4096 -o "$4" "$BATCH" "${args[@]}" >/dev/null) || status=$?
  [ "$status" = 0 ] || { echo "syscalls.sh: $form failed with status $status on a clean tree" >&2; exit 2; }
}

# count TRACE FOLDERS: "name calls folder-calls" for each call of TRACE.
# A call that strace splits ("<unfinished ...>", then "<... resumed>") is
# counted at its start.
count() {
  awk -v folders="$2" '
    BEGIN { while ((getline line < folders) > 0) folder[line] = 1 }
    / <\.\.\. [a-z0-9_]+ resumed>/ || $2 ~ /^(---|\+\+\+)/ { next }
    {
      call = $0
      sub(/^[0-9]+ +/, "", call)
      name = call; sub(/\(.*/, "", name)
      args = substr(call, length(name) + 2)
      object = ""
      # The first argument: a descriptor shown with its path, or a path.
      if (match(args, /^[0-9A-Z_]+<[^>]*>/)) {
        object = substr(args, RSTART, RLENGTH); sub(/^[^<]*</, "", object); sub(/>$/, "", object)
        rest = substr(args, RLENGTH + 1)
        if (name ~ /at2?$|^statx$/ && match(rest, /^, "[^"]*"/)) {
          entry = substr(rest, 4, RLENGTH - 4)
          if (entry ~ /^\//) object = entry
          else if (entry != "" && entry != ".") object = object "/" entry
        }
      } else if (match(args, /^"[^"]*"/)) {
        object = substr(args, 2, RLENGTH - 2)
      }
      calls[name]++
      if (object in folder) on_folders[name]++
    }
    END { for (name in calls) print name, calls[name], on_folders[name] + 0 }
  ' "$1" | sort
}

(find "$work/tree" -type d; find "$work/empty" -type d) >"$work/folders"
folders=$(find "$work/tree" -type d | wc -l)
status=0
for form in walk-check walk list-check list; do
  if [ -n "$refusal" ] && [ "${form#walk}" != "$form" ]; then
    echo "$form: skipped, the program refuses a folder operand ($refusal)"
    echo
    continue
  fi
  trace "$form" "$work/tree" "$work/names" "$work/$form.trace"
  trace "$form" "$work/empty" "$work/no-names" "$work/$form.empty.trace"
  count "$work/$form.trace" "$work/folders" >"$work/$form.counts"
  count "$work/$form.empty.trace" "$work/folders" >"$work/$form.empty.counts"
  echo "$form: $FILES unchanged files, $folders folders"
  awk -v files="$FILES" -v folders="$folders" -v limit="$LIMIT" -v form="$form" '
    NR == FNR { empty[$1] = $2 - $3; next }
    { calls[$1] = $2; on_folders[$1] = $3; total += $2; folder_total += $3 }
    END {
      for (name in empty) { fixed_total += empty[name]; if (!(name in calls)) calls[name] = 0 }
      per_file = (total - folder_total - fixed_total) / files
      printf "  all calls %d: %.2f a file\n", total, total / files
      printf "  on folders %d: %.2f a folder\n", folder_total, folder_total / folders
      printf "  once a run (the same form on an empty tree) %d\n", fixed_total
      printf "  per unchanged file, folder work apart: (%d - %d - %d) / %d = %.2f%s\n",
        total, folder_total, fixed_total, files, per_file,
        form ~ /^walk/ ? sprintf(" (target at most %d)", limit) : ""
      printf "  per unchanged file, folder work included: (%d - %d) / %d = %.2f\n",
        total, fixed_total, files, (total - fixed_total) / files
      print "  | call | calls | on folders | once a run | per file |"
      print "  |---|---:|---:|---:|---:|"
      n = 0
      for (name in calls) names[++n] = name
      for (i = 2; i <= n; i++)  # by calls, most first: the table is short
        for (j = i; j > 1 && calls[names[j]] > calls[names[j - 1]]; j--) {
          t = names[j]; names[j] = names[j - 1]; names[j - 1] = t
        }
      for (i = 1; i <= n; i++) {
        name = names[i]
        printf "  | %s | %d | %d | %d | %.2f |\n", name, calls[name], on_folders[name], empty[name],
          (calls[name] - on_folders[name] - empty[name]) / files
      }
      printf "%.4f\n", per_file > "/dev/stderr"
    }
  ' "$work/$form.empty.counts" "$work/$form.counts" 2>"$work/$form.per_file"
  echo
  if [ "${form#walk}" != "$form" ] && [ "$CHECK" = 1 ] &&
    awk -v p="$(cat "$work/$form.per_file")" -v l="$LIMIT" 'BEGIN { exit !(p > l) }'; then
    echo "syscalls.sh: $form makes $(cat "$work/$form.per_file") calls per unchanged file, more than $LIMIT" >&2
    status=1
  fi
done
exit "$status"
