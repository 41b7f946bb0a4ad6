# shellcheck shell=bash
# Shared by the scripts that time the tool against other commands
# (compare.sh, compare_tree.sh): sourced from the top of the work tree.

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
