#!/usr/bin/env bash
# libtagtrim as installed: the build installed into a fresh prefix, the C
# test compiled with cc against it through pkg-config (the shared library,
# and with --static the static one), then through find_package(tagtrim) in a
# project of its own; the shared library's exports and soname.
# Arguments: the build folder, this folder, cmake, the generator.
set -euo pipefail
build=$1 tests=$2 cmake=$3 generator=$4

fail() {
  echo "library_install_test: $*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

lib=$(dirname "$(find "$prefix" -name 'libtagtrim.so.1' | head -1)")
[ -n "$lib" ] || fail "no libtagtrim.so.1 installed"
for file in "$prefix/include/tagtrim.h" "$lib/libtagtrim.a" "$lib/libtagtrim.so" \
  "$lib/pkgconfig/tagtrim.pc" "$lib/cmake/tagtrim/tagtrim-config.cmake" \
  "$lib/cmake/tagtrim/tagtrim-config-version.cmake"; do
  [ -e "$file" ] || fail "not installed: $file"
done
[ "$(readlink "$lib/libtagtrim.so")" = libtagtrim.so.1 ] || fail "libtagtrim.so is no link to the soname"

echo "-- exports and soname"
so=$(readlink -f "$lib/libtagtrim.so.1")
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
[ "$soname" = libtagtrim.so.1 ] || fail "soname is '$soname'"
# Every defined dynamic symbol is the interface's, in its version node (the
# node's own name is an absolute symbol).
others=$(nm -D --defined-only "$so" | awk '{print $3}' | grep -v -x -E 'tagtrim_[a-z_]+@@TAGTRIM_1|TAGTRIM_1' || true)
[ -z "$others" ] || fail "exported beyond tagtrim_*: $others"
for name in tagtrim_version tagtrim_code_text tagtrim_strip tagtrim_stream_new \
  tagtrim_stream_feed tagtrim_stream_finish tagtrim_stream_error tagtrim_stream_free; do
  nm -D --defined-only "$so" | grep -q " T $name@@TAGTRIM_1\$" || fail "$name not exported"
done

cd "$work"
export PKG_CONFIG_PATH=$lib/pkgconfig
echo "-- pkg-config, shared"
# shellcheck disable=SC2046  # the flags are words
cc -std=c11 -pthread -o shared_test "$tests/library_test.c" $(pkg-config --cflags --libs tagtrim)
readelf -d shared_test | grep -q 'NEEDED.*\[libtagtrim.so.1\]' || fail "not linked to libtagtrim.so.1"
LD_LIBRARY_PATH=$lib ./shared_test || fail "the test linked through pkg-config failed"

echo "-- pkg-config --static"
# shellcheck disable=SC2046
cc -std=c11 -pthread -static -o static_test "$tests/library_test.c" \
  $(pkg-config --static --cflags --libs tagtrim)
if readelf -d static_test 2>/dev/null | grep -q NEEDED; then fail "the static test needs shared libraries"; fi
./static_test || fail "the test linked through pkg-config --static failed"

echo "-- find_package"
"$cmake" -S "$tests/library_consumer" -B consumer -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_PREFIX_PATH=$prefix" "-DTEST_SOURCE=$tests/library_test.c" >/dev/null
"$cmake" --build consumer >/dev/null
# The shared one found through its run path, as CMake links it in a build.
ldd consumer/consumer_shared | grep -q "libtagtrim.so.1 => $lib/" ||
  fail "consumer_shared does not load the installed library: $(ldd consumer/consumer_shared)"
consumer/consumer_shared || fail "the test linked to tagtrim::tagtrim failed"
if readelf -d consumer/consumer_static | grep -q 'libtagtrim'; then fail "consumer_static needs libtagtrim.so"; fi
consumer/consumer_static || fail "the test linked to tagtrim::tagtrim_static failed"
echo "-- installed library checks passed"
