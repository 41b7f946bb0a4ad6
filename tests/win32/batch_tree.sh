#!/usr/bin/env bash
# tagtrim-batch.exe on a small tree under wine, as a user runs it: pages with
# CR LF line ends and markup, one with a Unicode name, one that cannot be
# stripped among them; --diff of a CR LF page and of a bare LF one, small and
# of 16 MiB, of standard input of 48 MiB with Unix line ends, of names with
# spaces and of one with a drive; standard output
# closed; then
# --check on the stripped tree and on a dirty one, on wildcard operands given
# through cmd.exe, and on a folder walked.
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

# A bare LF is rewritten as CR LF: the diff says so.
printf 'a\n<small>b</small>\n' >"$work/bare-lf.html"
status=$(cd "$work" && wine "$exe" --diff bare-lf.html >"$out" 2>"$err"; echo $?)
expect "--diff of bare LF: status" 1 "$status"
expect "--diff of bare LF: the diff" "$(printf -- '--- a/bare-lf.html\n+++ b/bare-lf.html\n@@ -1,2 +1,2 @@\n-a\n-<small>b</small>\n+a\r\n+b\r\n')" "$(cat "$out")"
rm "$work/bare-lf.html"

# --diff: of the bytes on disk, CR LF kept on the lines removed and added,
# the name with '/' whichever separator it was given with; patch takes it.
status=$(run wine "$exe" --diff 'sub\two.html')
expect "--diff: status" 1 "$status"
expect "--diff: the diff" "$(printf -- '--- a/sub/two.html\n+++ b/sub/two.html\n@@ -1,3 +1,3 @@\n-<font size=2>two</font>\r\n-<small>line two</small>\r\n+two\r\n+line two\r\n plain\r\n')" "$(cat "$out")"
expect "--diff: no message" "" "$(cat "$err")"
expect "--diff changes nothing" "$(page two)" "$(cat "$tree/sub/two.html")"
if command -v patch >/dev/null; then
  mkdir "$work/patched" && cp -r "$tree/sub" "$work/patched/"
  (cd "$work/patched" && patch -p1 -s --binary <"$out") || fail "--diff: patch -p1 refused it"
  expect "--diff: patched" "$(stripped two)" "$(cat "$work/patched/sub/two.html")"
fi

# A name with spaces and one beyond ASCII, in a folder with a space: the
# headers quote them, in UTF-8 with '/' between the parts, and patch -p1
# and git apply each patch that file; a name with a drive has its note.
spaced=$work/spaced
mkdir -p "$spaced/sub dir"
page sp >"$spaced/sub dir/a b.html"
page ü >"$spaced/sub dir/café ü.html"
status=$(cd "$spaced" && wine "$exe" --diff 'sub dir\a b.html' 'sub dir/café ü.html' >"$out" 2>"$err"; echo $?)
expect "--diff, spaced names: status" 1 "$status"
expect "--diff, spaced names: no message" "" "$(cat "$err")"
expect "--diff, spaced names: the headers" \
  "$(printf '%s\n' '--- "a/sub dir/a b.html"' '+++ "b/sub dir/a b.html"' \
    '--- "a/sub dir/caf\303\251 \303\274.html"' '+++ "b/sub dir/caf\303\251 \303\274.html"')" \
  "$(grep -E '^(---|\+\+\+) ' "$out")"
for tool in patch git; do
  command -v $tool >/dev/null || continue
  cp -r "$spaced" "$work/spaced-$tool"
  if [ $tool = patch ]; then
    (cd "$work/spaced-$tool" && patch -p1 -s -t --binary <"$out") || fail "spaced names: patch -p1 refused it"
  else
    (cd "$work/spaced-$tool" && git apply "$out") || fail "spaced names: git apply refused it"
  fi
  expect "spaced names: $tool patched a b.html" "$(stripped sp)" "$(cat "$work/spaced-$tool/sub dir/a b.html")"
  expect "spaced names: $tool patched café ü.html" "$(stripped ü)" "$(cat "$work/spaced-$tool/sub dir/café ü.html")"
  expect "spaced names: $tool, nothing else" "$(ls "$spaced/sub dir")" "$(ls "$work/spaced-$tool/sub dir")"
done
status=$(cd "$spaced" && wine "$exe" --diff "$(winepath -w "$spaced/sub dir/a b.html")" >"$out" 2>"$err"; echo $?)
expect "--diff, a drive: status" 1 "$status"
case "$(tr -d '\r' <"$err")" in
  "tagtrim-batch: "[A-Z]":/"*"/sub dir/a b.html: absolute or with '..': patch -p1 will not take it") ;;
  *) fail "--diff, a drive: the note: $(cat "$err")" ;;
esac

# "-": standard input, read and written in pieces of 1 MiB, its CR LF
# line ends translated on the way. A CR that ends a piece with its LF in
# the next, a lone CR at the end, an unclosed "<font" across pieces, and a
# long page through a pipe: each byte for byte the whole file's result.
piece=1048576
filler() { head -c "$1" /dev/zero | tr '\0' "$2"; }
pipe_case() { # NAME INPUT-FILE EXPECTED-FILE
  wine "$exe" - <"$2" >"$out" 2>"$err" || fail "$1: status $?: $(cat "$err")"
  cmp -s "$out" "$3" || fail "$1: not the whole file's result"
  cat "$2" | wine "$exe" - | cat >"$out" || fail "$1, through pipes: status"
  cmp -s "$out" "$3" || fail "$1, through pipes: not the whole file's result"
}
{ filler $((piece - 1)) a; printf '\r\n<small>b</small>\r\n\r'; } >"$work/in"
{ filler $((piece - 1)) a; printf '\r\nb\r\n\r'; } >"$work/want"
pipe_case "a CR LF across two pieces" "$work/in" "$work/want"
{ printf 'x<font'; filler $((3 * piece)) c; printf '\r\n'; } >"$work/in"
pipe_case "an unclosed <font across pieces" "$work/in" "$work/in"
for i in $(seq 1 20000); do page "$i"; done >"$work/in"
for i in $(seq 1 20000); do stripped "$i"; done >"$work/want"
pipe_case "a long page" "$work/in" "$work/want"
printf 'a\r' | wine "$exe" --check - >"$out" 2>"$err" && status=0 || status=$?
expect "--check -, nothing to strip: status" 0 "$status"
printf '<small>a</small>\r\n' | wine "$exe" --check - >"$out" 2>"$err" && status=0 || status=$?
expect "--check -: status" 1 "$status"
expect "--check -: the name" "-" "$(tr -d '\r' <"$out")"

# Standard output closed: one line and exit 2 where there is something to
# write to it, nothing said where there is not.
for args in "--check one.html" "--diff one.html" "--version"; do
  status=$(cd "$tree" && wine "$exe" $args >&- 2>"$err"; echo $?)
  expect "$args, standard output closed: status" 2 "$status"
  expect "$args, standard output closed: the line" "tagtrim-batch: standard output is closed" \
    "$(tr -d '\r' <"$err")"
done
status=$(cd "$tree" && page p | wine "$exe" - >&- 2>"$err"; echo $?)
expect "-, standard output closed: status" 2 "$status"
expect "-, standard output closed: the line" "tagtrim-batch: standard output is closed" \
  "$(tr -d '\r' <"$err")"
status=$(cd "$tree" && wine "$exe" --check clean.html >&- 2>"$err"; echo $?)
expect "--check clean, standard output closed: status" 0 "$status"
expect "--check clean, standard output closed: nothing said" "" "$(cat "$err")"
expect "standard output closed: one.html as it was" "$(page one)" "$(cat "$tree/one.html")"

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

# Wildcards, as cmd.exe hands them over: unexpanded. tagtrim-batch.exe
# expands them itself; a pattern that matches nothing stays as given, a
# name no file can have.
glob=$work/glob
mkdir -p "$glob/docs"
page a >"$glob/a.html"
page é >"$glob/é.html"
page c >"$glob/c.htm"
page d >"$glob/docs/d.htm"
printf 'clean\r\n' >"$glob/clean.html"
winexe=$(winepath -w "$exe" 2>/dev/null)
in_glob() {
  local status=0
  (cd "$glob" && wine cmd /c "$1") >"$out" 2>"$err" || status=$?
  echo $status
}
status=$(in_glob "$winexe --check *.html")
expect "--check *.html: status" 1 "$status"
expect "--check *.html: names" "$(printf '%s\n' a.html é.html | sort)" "$(tr -d '\r' <"$out" | sort)"
status=$(in_glob "$winexe --check docs\\*.htm")
expect "--check docs\\*.htm: status" 1 "$status"
expect "--check docs\\*.htm: names" 'docs\d.htm' "$(tr -d '\r' <"$out")"
status=$(in_glob "$winexe --check none*.html")
expect "--check none*.html: status" 2 "$status"
expect "--check none*.html: the failure" \
  "tagtrim-batch: none*.html: File not found" "$(tr -d '\r' <"$err")"
# Stripped for real: a folder named, walked, and the pages matched by a
# pattern, through cmd.exe from the folder.
walked=$work/walked
mkdir -p "$walked/site/sub" "$walked/site/.git"
page w1 >"$walked/site/index.html"
page w2 >"$walked/site/sub/page.htm"
page w3 >"$walked/site/.git/kept.html"
page w4 >"$walked/site/notes.txt"
page w5 >"$walked/top.html"
page w6 >"$walked/other.htm"
status=$(cd "$walked" && wine cmd /c "$winexe site" >"$out" 2>"$err"; echo $?)
expect "a folder: status" 0 "$status"
expect "a folder: output" "" "$(cat "$out" "$err")"
expect "a folder: index.html" "$(stripped w1)" "$(cat "$walked/site/index.html")"
expect "a folder: sub/page.htm" "$(stripped w2)" "$(cat "$walked/site/sub/page.htm")"
expect "a folder: .git left alone" "$(page w3)" "$(cat "$walked/site/.git/kept.html")"
expect "a folder: notes.txt left alone" "$(page w4)" "$(cat "$walked/site/notes.txt")"
expect "a folder: top.html not in it" "$(page w5)" "$(cat "$walked/top.html")"
status=$(cd "$walked" && wine cmd /c "$winexe *.html" >"$out" 2>"$err"; echo $?)
expect "*.html: status" 0 "$status"
expect "*.html: output" "" "$(cat "$out" "$err")"
expect "*.html: top.html" "$(stripped w5)" "$(cat "$walked/top.html")"
expect "*.html: other.htm not matched" "$(page w6)" "$(cat "$walked/other.htm")"
expect "nothing beside the files" "" "$(find "$walked" -name '.tagtrim-*')"

# A wider tree, walked by four workers at once: 200 folders, some deep, of
# three pages each; --check names each page once, and the run strips them all.
wide=$work/wide
for i in $(seq 1 200); do
  d="$wide/f$((i % 10))/g$i"
  [ $((i % 7)) -eq 0 ] && d="$d/deeper/still"
  mkdir -p "$d"
  for j in 1 2 3; do page "w$i.$j" >"$d/p$j.html"; done
done
(cd "$wide" && find . -name '*.html' | sed 's|^\./||; s|/|\\|g' | sort) >"$work/wide.want"
status=$(cd "$wide" && wine "$exe" --check -j4 . >"$out" 2>"$err"; echo $?)
expect "a wide tree, --check: status" 1 "$status"
expect "a wide tree, --check: each page once" "$(cat "$work/wide.want")" \
  "$(tr -d '\r' <"$out" | sed 's|^\.\\||' | sort)"
status=$(cd "$wide" && wine "$exe" -j4 . >"$out" 2>"$err"; echo $?)
expect "a wide tree: status" 0 "$status"
expect "a wide tree: output" "" "$(cat "$out" "$err")"
expect "a wide tree: every page stripped" "" "$(grep -rlE '<font|<small' "$wide" || true)"
expect "a wide tree: every page there" 600 "$(grep -rl 'line two' "$wide" | wc -l)"
expect "a wide tree: nothing beside the files" "" "$(find "$wide" -name '.tagtrim-*')"

# --diff past the diffs' bound in memory: a large first page keeps its
# worker while the others finish 100 MB of diffs ahead of it, which wait in
# the spill file; the diff is the one a single worker writes, and the
# temporary folder keeps no spill file after.
ahead=$work/ahead
mkdir -p "$ahead"
line='<p><font face="serif">Some</font> <small>text</small></p>'
lines() { awk -v n="$1" -v l="$line" 'BEGIN { for (i = 0; i < n; i++) printf "%s\r\n", l }'; }
lines 1500000 >"$ahead/a0.html"
lines 50000 >"$work/small.html"
for i in $(seq 1 30); do cp "$work/small.html" "$ahead/a$i.html"; done
names=(a0.html); for i in $(seq 1 30); do names+=("a$i.html"); done
temp=$(winepath -u "$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')")
status=$(cd "$ahead" && wine "$exe" --diff -j4 "${names[@]}" >"$work/ahead.j4" 2>"$err"; echo $?)
expect "--diff ahead of a large page: status" 1 "$status"
expect "--diff ahead of a large page: no message" "" "$(cat "$err")"
status=$(cd "$ahead" && wine "$exe" --diff -j1 "${names[@]}" >"$work/ahead.j1" 2>"$err"; echo $?)
cmp -s "$work/ahead.j4" "$work/ahead.j1" || fail "--diff ahead of a large page: not the diff of one worker"
expect "--diff ahead of a large page: no spill left" "" "$(find "$temp" -maxdepth 1 -name 'tagtrim-batch-*.tmp' 2>/dev/null)"
rm -rf "$ahead"

# measured_run IN OUT ERR COMMAND...: COMMAND's status and the peak of its
# resident memory in KiB. Under wine, that of wine's process, which holds
# the program (wine itself takes about 11 MiB); measured from a small
# parent, as a child's peak counts what it held before its exec.
measured_run() {
  python3 -c '
import os, sys
pid = os.fork()
if pid == 0:
    os.dup2(os.open(sys.argv[1], os.O_RDONLY), 0)
    os.dup2(os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 1)
    os.dup2(os.open(sys.argv[3], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 2)
    os.execvp(sys.argv[4], sys.argv[4:])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)' "$@"
}

# --diff of a page of 16 MiB or more, with CR LF line ends: in two passes
# over it, with the text a whole read gives, byte for byte, as a page just
# under that size is diffed whole; the same page with one bare LF, and with
# bare LFs far apart, in the one hunk a result that is not the page with
# bytes removed gets, from the first line that differs to the last, in
# passes too; each large one with a peak of wine's process within 32 MiB.
# Then --diff - of 48 MiB with Unix line ends, every LF bare,
# through the spill and the passes: the whole diff, which patch applies
# back to the result exactly, and a peak of wine's process within 32 MiB;
# and standard input with nothing to strip: no diff. The expected text is
# made here from the page's shape: changes on one line, a tag that joins
# two lines, and changes close enough for one hunk, between plain runs.
if command -v python3 >/dev/null; then
  python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
# Each block: the lines it has on disk, and those of its result.
blocks = [
    (["<font size=2>a</font>\r\n"], ["a\r\n"]),
    (["x<font\r\n", "size=2>y\r\n"], ["xy\r\n"]),
    (["<small>b</small>\r\n", "k\r\n", "<small>c</small>\r\n"], ["b\r\n", "k\r\n", "c\r\n"]),
]
plain = ["plain line of the page\r\n"] * 7

def by_ends(old, new):
    # A result that is not the file with bytes removed: one hunk, from the
    # first line that differs to the last.
    p = 0
    while p < min(len(old), len(new)) and old[p] == new[p]:
        p += 1
    e = 0
    while e < min(len(old), len(new)) - p and old[-1 - e] == new[-1 - e]:
        e += 1
    return ([(" ", l) for l in old[:p]] + [("-", l) for l in old[p:len(old) - e]] +
            [("+", l) for l in new[p:len(new) - e]] + [(" ", l) for l in old[len(old) - e:]])

def page(units, bare_at=()):
    ops = []  # (mark, line)
    for u in range(units):
        old, new = blocks[u % len(blocks)]
        if old == new:
            ops += [(" ", l) for l in old]
        elif len(old) == 3:  # the middle line is kept
            ops += [("-", old[0]), ("+", new[0]), (" ", old[1]), ("-", old[2]), ("+", new[2])]
        else:
            ops += [("-", l) for l in old] + [("+", l) for l in new]
        ops += [(" ", l) for l in plain]
    if bare_at:
        kept = [k for k, o in enumerate(ops) if o[0] == " "]
        for b in sorted(bare_at, reverse=True):
            i = kept[b]
            ops[i:i + 1] = [("-", ops[i][1].replace("\r\n", "\n")), ("+", ops[i][1])]
        ops = by_ends([l for m, l in ops if m != "+"], [l for m, l in ops if m != "-"])
    return ops

def text(ops, side):
    return "".join(l for m, l in ops if m == " " or m == side)

def diff(ops, name, context=3):
    out = ["--- a/" + name + "\n", "+++ b/" + name + "\n"]
    changes = [k for k, o in enumerate(ops) if o[0] != " "]
    groups, start = [], None
    for k in changes:
        if start is None:
            start = last = k
        elif k - last - 1 > 2 * context:
            groups.append((start, last)); start = k
        last = k
    if start is not None:
        groups.append((start, last))
    old_at = [0] * (len(ops) + 1); new_at = [0] * (len(ops) + 1)
    for k, (m, _) in enumerate(ops):
        old_at[k + 1] = old_at[k] + (m != "+"); new_at[k + 1] = new_at[k] + (m != "-")
    def rng(first, count):
        return str(first + 1) if count == 1 else "%d,%d" % (first + 1 if count else first, count)
    for a, b in groups:
        a = max(0, a - context); b = min(len(ops) - 1, b + context)
        oc = old_at[b + 1] - old_at[a]; nc = new_at[b + 1] - new_at[a]
        out.append("@@ -%s +%s @@\n" % (rng(old_at[a], oc), rng(new_at[a], nc)))
        out += [m + l for m, l in ops[a:b + 1]]
    return "".join(out)

unit = sum(len("".join(blocks[u % 3][0])) + len("".join(plain)) for u in range(3)) / 3
large = int((16 << 20) / unit) + 30
small = int((16 << 20) / unit) - 30
kept = len([o for o in page(large) if o[0] == " "])
for name, ops in [("large.html", page(large)), ("small.html", page(small)),
                  ("bare.html", page(large, bare_at=[kept // 20])),
                  ("bares.html", page(large, bare_at=[7, kept // 3, kept // 2, kept - 9]))]:
    with open(work + "/" + name, "wb") as f:
        f.write(text(ops, "-").encode())
    with open(work + "/" + name + ".diff", "wb") as f:
        f.write(diff(ops, name).encode())
# Standard input with Unix line ends: each line gains a CR.
ops = page(int(3.2 * large))
old = [l.replace("\r\n", "\n") for m, l in ops if m != "+"]
new = [l for m, l in ops if m != "-"]
for name, content in [("unix.txt", "".join(old)), ("unix.txt.diff", diff(by_ends(old, new), "-")),
                      ("unix.txt.result", "".join(new))]:
    with open(work + "/" + name, "wb") as f:
        f.write(content.encode())
PY
  [ "$(stat -c %s "$work/large.html")" -ge $((16 << 20)) ] || fail "--diff in two passes: the page is small"
  [ "$(stat -c %s "$work/small.html")" -lt $((16 << 20)) ] || fail "--diff whole: the page is large"
  for name in large.html small.html bare.html bares.html; do
    measured=$(cd "$work" && measured_run /dev/null "$out" "$err" wine "$exe" --diff "$name")
    expect "--diff of $name: status" 1 "${measured% *}"
    if [ "$name" != small.html ]; then
      [ "${measured#* }" -le $((32 << 10)) ] || fail "--diff of $name: ${measured#* } KiB at the peak"
      echo "batch_tree: --diff of $name: ${measured#* } KiB at the peak of wine's process"
    fi
    expect "--diff of $name: no message" "" "$(cat "$err")"
    cmp -s "$out" "$work/$name.diff" || fail "--diff of $name: not the whole diff"
    rm "$work/$name" "$work/$name.diff"
  done
  [ "$(stat -c %s "$work/unix.txt")" -ge $((48 << 20)) ] || fail "--diff -: the input is small"
  measured=$(cd "$work" && measured_run unix.txt "$out" "$err" wine "$exe" --diff -)
  expect "--diff - of 48 MiB, Unix line ends: status" 1 "${measured% *}"
  expect "--diff - of 48 MiB, Unix line ends: no message" "" "$(cat "$err")"
  cmp -s "$out" "$work/unix.txt.diff" || fail "--diff - of 48 MiB, Unix line ends: not the whole diff"
  [ "${measured#* }" -le $((32 << 10)) ] || fail "--diff - of 48 MiB, Unix line ends: ${measured#* } KiB at the peak"
  echo "batch_tree: --diff - of 48 MiB with Unix line ends: ${measured#* } KiB at the peak of wine's process"
  if command -v patch >/dev/null; then
    patch -s --binary "$work/unix.txt" "$out" || fail "--diff -, Unix line ends: patch refused it"
    cmp -s "$work/unix.txt" "$work/unix.txt.result" || fail "--diff -, Unix line ends: patched, not the result"
  fi
  rm "$work/unix.txt" "$work/unix.txt.diff" "$work/unix.txt.result"
  # Nothing to strip: its LFs go out with a CR, but it is no change, as the
  # filter says, and has no diff.
  status=$(printf 'plain\nlines\n' | wine "$exe" --diff - 2>"$err" >"$out"; echo $?)
  expect "--diff - with nothing to strip: status" 0 "$status"
  expect "--diff - with nothing to strip: no diff" "" "$(cat "$out")"
fi
# Ignore files, their patterns without case as on Windows git reads them:
# the folder's .gitignore and the one above a folder named, a negation, a
# folder left out; --no-ignore takes everything.
ignored=$work/ignored
mkdir -p "$ignored/Build" "$ignored/sub" "$ignored/.git"
for f in a.html B.HTML Build/c.html sub/keep.html sub/drop.html; do page "$f" >"$ignored/$f"; done
printf 'build/\r\n*.HTML\r\n!Keep.html\n' >"$ignored/.gitignore"
status=$(cd "$ignored" && wine "$exe" --check . >"$out" 2>"$err"; echo $?)
expect "ignore files: status" 1 "$status"
expect "ignore files: what is taken" '.\sub\keep.html' "$(tr -d '\r' <"$out")"
status=$(cd "$ignored" && wine "$exe" --check sub >"$out" 2>"$err"; echo $?)
expect "ignore files above a folder named" 'sub\keep.html' "$(tr -d '\r' <"$out")"
status=$(cd "$ignored" && wine "$exe" --check --no-ignore . >"$out" 2>"$err"; echo $?)
expect "--no-ignore: every page" 5 "$(tr -d '\r' <"$out" | wc -l)"

# tagtrim.exe takes one file by its name, and expands nothing.
single=$(dirname "$exe")/tagtrim.exe
if [ -x "$single" ]; then
  status=$(in_glob "$(winepath -w "$single") c.htm*")
  [ "$status" -ne 0 ] || fail "tagtrim.exe c.htm*: expanded, status 0"
  expect "tagtrim.exe c.htm*: c.htm untouched" "$(page c)" "$(cat "$glob/c.htm")"
fi

[ "$failures" -eq 0 ] || exit 1
echo "batch_tree: tagtrim-batch.exe strips the tree, reports the failure, diffs, quotes names, says a closed output, checks, expands wildcards, walks a folder and a wide tree, diffs ahead of a large page and reads ignore files"
