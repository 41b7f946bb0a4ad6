#!/usr/bin/env bash
# The pre-commit hooks of .pre-commit-hooks.yaml, tried as a project that
# uses them would: in a repository of its own, with tagtrim-batch on PATH.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
need_packages pre-commit git

# Built by the default workflow that .ci/run starts with.
[ -x build/default/tagtrim-batch ] || { cmake --preset default && cmake --build --preset default; }
export PATH="$PWD/build/default:$PATH"
repo=$PWD

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PRE_COMMIT_HOME="$work/cache" HOME="$work"
git config --global user.email ci@localhost
git config --global user.name ci
git config --global init.defaultBranch main
git config --global --add safe.directory '*'
mkdir "$work/site" && cd "$work/site"
git init -q
printf '<p><font size=2>Hello</font>, <small>world</small></p>\n' >marked.html
printf '<p>Hello, world</p>\n' >clean.html
printf '<font>not html</font>\n' >notes.txt
git add . && git commit -q -m pages

try() { pre-commit try-repo "$repo" "$1" --all-files >"$work/out" 2>&1; }
fail() { echo "pre-commit: $*" >&2; cat "$work/out" >&2; exit 1; }

# The check lists the page with markup, fails, and changes nothing.
if try tagtrim-check; then fail "the check passed a page with markup"; fi
grep -qx 'marked.html' "$work/out" || fail "the check did not name marked.html"
grep -q 'clean.html' "$work/out" && fail "the check named a clean page"
git diff --quiet || fail "the check changed a file"

# Stripping changes the page (pre-commit fails a hook that modifies files),
# leaves the rest alone, and then the check passes.
if try tagtrim; then fail "the stripping hook reported no change"; fi
[ "$(cat marked.html)" = '<p>Hello, world</p>' ] || fail "marked.html not stripped: $(cat marked.html)"
[ "$(git diff --name-only)" = marked.html ] || fail "more than marked.html changed"
try tagtrim-check || fail "the check failed on stripped pages"
echo "pre-commit hooks: check and strip work"
