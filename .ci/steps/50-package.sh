#!/usr/bin/env bash
# CI: the manual page lints clean, the .deb builds and lintian finds no error
# in it, the tagtrim it installs works from a throwaway root, its manual
# pages render, and a parallel batch over a folder with one unreadable file
# reports that failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

need_packages groff-base man-db dpkg-dev file util-linux findutils lintian gcc libc6-dev binutils pkg-config

fail() {
  echo "50-package: $*" >&2
  exit 1
}

echo "-- manual page lint"
version=$(sed -n 's/^project(tagtrim VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
for page in tagtrim tagtrim-batch; do
  lint=$(groff -man -ww -z "docs/$page.1" 2>&1) || fail "groff failed: $lint"
  [ -z "$lint" ] || fail "groff warns about docs/$page.1:"$'\n'"$lint"
  grep -q "^\.TH [A-Z\\-]* 1 [^ ]* \"tagtrim $version\"" "docs/$page.1" ||
    fail "docs/$page.1 does not name version $version in its .TH line"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # the batch test runs as another user

echo "-- package"
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
(cd build/default && cpack -G DEB -B "$work/package" >/dev/null 2>&1) ||
  (cd build/default && cpack -G DEB -B "$work/package")  # again, to show why
# Three packages: the programs, the shared library, the development files.
debs=("$work"/package/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected three packages, got: ${debs[*]}"
for name in tagtrim libtagtrim1 libtagtrim-dev; do
  [ -f "$work/package/${name}_$version-1_$(dpkg --print-architecture).deb" ] ||
    fail "no package $name among: ${debs[*]}"
done
deb=$(echo "$work"/package/tagtrim_*.deb)
lib_deb=$(echo "$work"/package/libtagtrim1_*.deb)
dev_deb=$(echo "$work"/package/libtagtrim-dev_*.deb)
maintainer=$(sed -n 's/^TAGTRIM_MAINTAINER:STRING=//p' build/default/CMakeCache.txt)
check_fields() {
  local package=$1 field value
  shift
  for field in "Package=$package" "Version=$version-1" "Maintainer=$maintainer" "$@"; do
    value=$(dpkg-deb -f "$work/package/${package}_"*.deb "${field%%=*}")
    [ "$value" = "${field#*=}" ] ||
      fail "$package: field ${field%%=*} is '$value', not '${field#*=}'"
  done
}
check_fields tagtrim Section=utils
check_fields libtagtrim1 Section=libs
check_fields libtagtrim-dev Section=libdevel "Depends=libtagtrim1 (= $version-1)"
for package in "$deb" "$lib_deb"; do
  dpkg-deb -f "$package" Depends | grep -q 'libc6' || fail "$package does not depend on libc6"
done
# The programs link the passes statically: libtagtrim1 is a dependency of
# theirs only if they need libtagtrim.so.1.
needs_library=no
for program in tagtrim tagtrim-batch; do
  ! readelf -d "build/default/$program" | grep -q 'NEEDED.*\[libtagtrim\.so' || needs_library=yes
done
if [ $needs_library = yes ]; then
  dpkg-deb -f "$deb" Depends | grep -qF "libtagtrim1 (>= $version-1)" ||
    fail "the programs need libtagtrim.so.1 but tagtrim does not depend on libtagtrim1"
else
  ! dpkg-deb -f "$deb" Depends | grep -q libtagtrim ||
    fail "tagtrim depends on libtagtrim1, which its programs do not need"
fi
control=$work/control
dpkg-deb -e "$lib_deb" "$control"
[ "$(cat "$control/shlibs")" = "libtagtrim 1 libtagtrim1 (>= $version-1)" ] ||
  fail "libtagtrim1's shlibs file is: $(cat "$control/shlibs")"
[ "$(cat "$control/triggers")" = 'activate-noawait ldconfig' ] ||
  fail "libtagtrim1's triggers file is: $(cat "$control/triggers")"
# What each package holds, and nothing else.
for package in "$lib_deb" "$dev_deb"; do
  name=$(dpkg-deb -f "$package" Package)
  dpkg-deb -c "$package" | awk '$1 !~ /^d/ { print $6 }' | sort >"$work/contents"
  case $name in
    libtagtrim1) expected=(usr/lib/libtagtrim.so.1 usr/lib/libtagtrim.so.1.0.0) ;;
    *) expected=(usr/include/tagtrim.h usr/lib/libtagtrim.so usr/lib/libtagtrim.a
         usr/lib/pkgconfig/tagtrim.pc usr/lib/cmake/tagtrim/tagtrim-config.cmake
         usr/lib/cmake/tagtrim/tagtrim-config-version.cmake
         usr/lib/cmake/tagtrim/tagtrim-targets.cmake
         usr/lib/cmake/tagtrim/tagtrim-targets-relwithdebinfo.cmake) ;;
  esac
  expected+=("usr/share/doc/$name/copyright" "usr/share/doc/$name/changelog.Debian.gz")
  printf './%s\n' "${expected[@]}" | sort | diff - "$work/contents" >&2 ||
    fail "$name holds other files than expected (above: - missing, + extra)"
done

root=$work/root
dpkg -x "$deb" "$root"
doc=usr/share/doc/tagtrim
for file in usr/bin/tagtrim usr/bin/tagtrim-batch usr/share/man/man1/tagtrim.1.gz \
  usr/share/man/man1/tagtrim-batch.1.gz "$doc/copyright" "$doc/changelog.Debian.gz"; do
  [ -f "$root/$file" ] || fail "package lacks /$file"
done
for file in usr/share/man/man1/tagtrim.1 usr/share/man/man1/tagtrim-batch.1; do
  [ ! -e "$root/$file" ] || fail "package holds an uncompressed /$file"
  zcmp "$root/$file.gz" "docs/${file##*/}" || fail "/$file.gz is not docs/${file##*/}"
done
format='Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
[ "$(head -1 "$root/$doc/copyright")" = "$format" ] ||
  fail "/$doc/copyright is not in the machine-readable format"
grep -qx 'License: Expat' "$root/$doc/copyright" ||
  fail "/$doc/copyright names no MIT (Expat) license"
entry=$(zcat "$root/$doc/changelog.Debian.gz" | head -1)
[[ "$entry" == "tagtrim ($version-1) "* ]] ||
  fail "the changelog's first entry is '$entry', not version $version-1"
zcat "$root/$doc/changelog.Debian.gz" | grep -qF -- " -- $maintainer  " ||
  fail "the changelog's entry is not signed by '$maintainer'"

echo "-- lintian"
for package in "$deb" "$lib_deb" "$dev_deb"; do
  lintian --fail-on error "$package" || fail "lintian found errors in $package"
done

echo "-- a C program built against libtagtrim-dev, run against libtagtrim1"
lib_root=$work/lib_root
for package in "$lib_deb" "$dev_deb"; do
  dpkg -x "$package" "$lib_root"
done
for name in libtagtrim1 libtagtrim-dev; do
  cmp "$lib_root/usr/share/doc/$name/copyright" "$root/$doc/copyright" ||
    fail "$name's copyright is not tagtrim's"
  zcmp "$lib_root/usr/share/doc/$name/changelog.Debian.gz" "$root/$doc/changelog.Debian.gz" ||
    fail "$name's changelog is not tagtrim's"
done
cat >"$work/prog.c" <<'C'
#include <stdio.h>
#include <string.h>
#include <tagtrim.h>
int main(void) {
  char text[] = "<p><font size=2>small</font> <small>print</small></p>";
  size_t size = tagtrim_strip(text, strlen(text));
  printf("%d %.*s\n", tagtrim_version(), (int)size, text);
  return 0;
}
C
pc="env PKG_CONFIG_LIBDIR=$lib_root/usr/lib/pkgconfig pkg-config"
[ "$($pc --modversion tagtrim)" = "$version" ] || fail "pkg-config gives version $($pc --modversion tagtrim)"
# shellcheck disable=SC2046  # the flags are words
cc -o "$work/prog" "$work/prog.c" $($pc --cflags --libs tagtrim) || fail "the C program does not build"
readelf -d "$work/prog" | grep -q 'NEEDED.*\[libtagtrim\.so\.1\]' ||
  fail "the C program does not need libtagtrim.so.1"
LD_LIBRARY_PATH=$lib_root/usr/lib ldd "$work/prog" | grep -qF "libtagtrim.so.1 => $lib_root/usr/lib/libtagtrim.so.1 " ||
  fail "the C program does not load libtagtrim1's library: $(LD_LIBRARY_PATH=$lib_root/usr/lib ldd "$work/prog")"
out=$(LD_LIBRARY_PATH=$lib_root/usr/lib "$work/prog") || fail "the C program failed: $out"
major=${version%%.*} rest=${version#*.}
[ "$out" = "$((major * 10000 + ${rest%%.*} * 100 + ${version##*.})) <p>small print</p>" ] ||
  fail "the C program printed: $out"

echo "-- maintainer given by the packager"
other='A. Packager <packager@example.net>'
cmake -S . -B "$work/other" -G Ninja -DTAGTRIM_WERROR=ON -DTAGTRIM_TESTS=OFF -DTAGTRIM_BENCH=OFF \
  "-DTAGTRIM_MAINTAINER=$other" >/dev/null
cmake --build "$work/other" >/dev/null
(cd "$work/other" && cpack -G DEB -B "$work/other/package" >/dev/null)
other_deb=$(echo "$work"/other/package/tagtrim_*.deb)
[ "$(dpkg-deb -f "$other_deb" Maintainer)" = "$other" ] ||
  fail "with TAGTRIM_MAINTAINER set, the maintainer is '$(dpkg-deb -f "$other_deb" Maintainer)'"
dpkg-deb --fsys-tarfile "$other_deb" | tar -xO "./$doc/changelog.Debian.gz" | zcat |
  grep -qF -- " -- $other  " || fail "with TAGTRIM_MAINTAINER set, another signs the changelog"

echo "-- installed tagtrim"
page=$work/page.html
printf '%s\n' '<p><b><font color=red>Hello</font></b> <small>world</small>, <FONT>kept</FONT> <fo</font>nt></p>' >"$page"
status=0
"$root/usr/bin/tagtrim" "$page" >"$work/out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "installed tagtrim exited $status, not 1: $(cat "$work/out")"
[ ! -s "$work/out" ] || fail "installed tagtrim printed: $(cat "$work/out")"
[ "$(cat "$page")" = '<p><b>Hello</b> world, <FONT>kept</FONT> <font></p>' ] ||
  fail "installed tagtrim left: $(cat "$page")"

echo "-- manual pages render"
export MANPAGER=cat MANWIDTH=80
man -l "$root"/usr/share/man/man1/tagtrim.1.gz >"$work/man" ||
  fail "man -l failed"
for heading in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' EXAMPLES DIAGNOSTICS; do
  grep -q "^$heading" "$work/man" || fail "rendered page lacks $heading"
done
grep -q 'tagtrim-batch' "$work/man" || fail "rendered page does not mention tagtrim-batch"
# tagtrim-batch's page only points at tagtrim's, so look it up as man would.
man -M "$root/usr/share/man" tagtrim-batch >"$work/man" || fail "man tagtrim-batch failed"
grep -q '^EXIT STATUS' "$work/man" || fail "man tagtrim-batch does not show the page"

echo "-- batch use reports a failure"
# Root may read a file of mode 000, so the batch runs as nobody then.
as_tester() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
  else
    "$@"
  fi
}

pages=$work/pages
# Three ways to strip a tree: the batch program fed by find, the same under
# xargs, and tagtrim alone under xargs with the status turned around in sh.
# The first exits 2 on a failure, the others make xargs exit 123.
# shellcheck disable=SC2016  # expanded by the sh that runs them
for batch in 'tagtrim-batch --files0-from=-' 'xargs -0 -n1 -P"$(nproc)" tagtrim-batch' \
  'xargs -0 -n1 -P"$(nproc)" sh -c '\''tagtrim "$1"; [ $? -eq 1 ]'\'' sh'; do
  case $batch in
    tagtrim-batch*) failed=2 prefix=tagtrim-batch ;;
    *tagtrim-batch) failed=123 prefix=tagtrim-batch ;;
    *) failed=123 prefix=tagtrim ;;
  esac
  rm -rf "$pages"
  mkdir "$pages"
  for i in 1 2 3 4 5 6 7 8; do
    printf '<font size=%d>page <small>%d</small></font>\n' "$i" "$i" >"$pages/page$i.html"
  done
  printf '<small>unreadable</small>\n' >"$pages/unreadable.html"
  chmod 000 "$pages/unreadable.html"
  [ "$(id -u)" -ne 0 ] || chown -R nobody:nogroup "$pages"

  run_batch() {
    as_tester env PATH="$root/usr/bin:$PATH" sh -c \
      'cd "$1" && find . -name "*.html" -print0 | '"$batch" sh "$pages"
  }

  status=0
  run_batch 2>"$work/err" || status=$?
  [ "$status" -eq "$failed" ] || fail "$batch: exited $status, not $failed: $(cat "$work/err")"
  [ "$(cat "$work/err")" = "$prefix: ./unreadable.html: Permission denied" ] ||
    fail "$batch: expected one line about unreadable.html, got: $(cat "$work/err")"
  for i in 1 2 3 4 5 6 7 8; do
    [ "$(cat "$pages/page$i.html")" = "page $i" ] || fail "$batch: page$i.html holds $(cat "$pages/page$i.html")"
  done
  [ "$(cat "$pages/unreadable.html")" = '<small>unreadable</small>' ] || fail "$batch: unreadable.html changed"

  # Without the bad file the same batch succeeds.
  rm -f "$pages/unreadable.html"
  status=0
  run_batch 2>"$work/err" || status=$?
  if [ "$status" -ne 0 ] || [ -s "$work/err" ]; then
    fail "$batch: clean batch exited $status: $(cat "$work/err")"
  fi
done

# Empty input: xargs without -r still starts tagtrim-batch once, with no file.
status=0
printf '' | PATH="$root/usr/bin:$PATH" xargs -0 -n1 tagtrim-batch || status=$?
[ "$status" -eq 0 ] || fail "tagtrim-batch on empty input exited $status"

echo "-- package checks passed"
