#!/usr/bin/env bash
# tagtrim-batch.exe on a small tree under wine, as a user runs it: pages with
# CR LF line ends and markup, one with a Unicode name, one that cannot be
# stripped among them; then --check on the stripped tree and on a dirty one.
#   tests/win32/batch_tree.sh PATH/TO/tagtrim-batch.exe
# Runs in the wine prefix of the environment; exits nonzero on a mismatch.
set -euo pipefail
exe=$(realpath "$1")
work=$(mktemp -d)
tree=$work/tree out=$work/out err=$work/err
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "batch_tree: $*" >&2
  failures=$((failures + 1))
}

# expect WHAT WANT GOT
expect() {
  [ "$2" == "$3" ] || fail "$1: expected $(printf %q "$2"), got $(printf %q "$3")"
}

page() { printf '<font size=2>%s</font>\r\n<small>line two</small>\r\nplain\r\n' "$1"; }
stripped() { printf '%s\r\nline two\r\nplain\r\n' "$1"; }

mkdir -p "$tree/sub"
page one >"$tree/one.html"
page two >"$tree/sub/two.html"
page café >"$tree/café-ü.html"
printf 'clean\r\n' >"$tree/clean.html"
page ro >"$tree/readonly.html"
(cd "$tree" && wine cmd /c attrib +r readonly.html >/dev/null 2>&1)
files=(one.html sub/two.html café-ü.html clean.html readonly.html)

# The tree as a list, through standard input, and as operands.
run() {
  local status=0
  (cd "$tree" && "$@") >"$out" 2>"$err" || status=$?
  echo $status
}

status=$(run wine "$exe" --check "${files[@]}")
expect "--check on a dirty tree: status" 1 "$status"
# One name a line, in the order the workers finish.
expect "--check on a dirty tree: names" \
  "$(printf '%s\n' one.html sub/two.html café-ü.html readonly.html | sort)" \
  "$(tr -d '\r' <"$out" | sort)"
expect "--check changes nothing" "$(page one)" "$(cat "$tree/one.html")"

status=$(run sh -c "printf '%s\\0' ${files[*]} | wine \"$exe\" --files0-from=-")
expect "strip: status" 2 "$status"
expect "strip: the failure, one line" \
  "tagtrim-batch: readonly.html: Access denied" "$(tr -d '\r' <"$err")"
expect "strip: one.html" "$(stripped one)" "$(cat "$tree/one.html")"
expect "strip: sub/two.html" "$(stripped two)" "$(cat "$tree/sub/two.html")"
expect "strip: café-ü.html" "$(stripped café)" "$(cat "$tree/café-ü.html")"
expect "strip: clean.html" "$(printf 'clean\r\n')" "$(cat "$tree/clean.html")"
expect "strip: readonly.html untouched" "$(page ro)" "$(cat "$tree/readonly.html")"
expect "strip: nothing beside the files" "" "$(find "$tree" -name '.tagtrim-*')"

(cd "$tree" && wine cmd /c attrib -r readonly.html >/dev/null 2>&1)
rm "$tree/readonly.html"
status=$(run wine "$exe" --check one.html sub/two.html café-ü.html clean.html)
expect "--check on the stripped tree: status" 0 "$status"
expect "--check on the stripped tree: output" "" "$(cat "$out" "$err")"

[ "$failures" -eq 0 ] || exit 1
echo "batch_tree: tagtrim-batch.exe strips the tree, reports the failure, checks"
