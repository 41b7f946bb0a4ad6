#!/usr/bin/env bash
# The build a packager makes: no presets, the default generator and options
# (TAGTRIM_WERROR off), a plain Release build with g++ and then with clang,
# each with its whole test suite. First, the defaults such a build rests on:
# no build type named means Release, tests are on where tagtrim is the
# top-level project and off as a part of another, and a missing GoogleTest
# says how to build without it. About a minute.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

need_packages cmake make g++ clang googletest libgtest-dev libbenchmark-dev util-linux

fail() {
  echo "15-packager: $*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The value of a cache entry, such as TAGTRIM_TESTS:BOOL.
cached() { sed -n "s/^$2=//p" "$1/CMakeCache.txt"; }

echo "-- defaults"
cmake -S . -B "$work/plain" >/dev/null
[ "$(cached "$work/plain" CMAKE_BUILD_TYPE:STRING)" = Release ] ||
  fail "a build that names no type is '$(cached "$work/plain" CMAKE_BUILD_TYPE:STRING)', not Release"
[ "$(cached "$work/plain" TAGTRIM_TESTS:BOOL)" = ON ] || fail "tests are off at the top level"
[ "$(cached "$work/plain" TAGTRIM_WERROR:BOOL)" = OFF ] || fail "TAGTRIM_WERROR is on by default"

mkdir "$work/outer"
cat >"$work/outer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(outer LANGUAGES CXX)
add_subdirectory("$PWD" tagtrim)
EOF
cmake -S "$work/outer" -B "$work/outer/build" >/dev/null
[ "$(cached "$work/outer/build" TAGTRIM_TESTS:BOOL)" = OFF ] || fail "tests are on inside another project"
[ -z "$(cached "$work/outer/build" CMAKE_BUILD_TYPE:STRING)" ] ||
  fail "tagtrim chose the build type of the project that includes it"

status=0
cmake -S . -B "$work/no-gtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/no-gtest.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "configuring with tests on and no GoogleTest succeeded"
grep -q -- '-DTAGTRIM_TESTS=OFF' "$work/no-gtest.log" ||
  fail "a missing GoogleTest does not say how to build without the tests: $(cat "$work/no-gtest.log")"

for compiler in g++ clang++; do
  echo "-- plain Release build with $compiler"
  dir=build/packager-$compiler
  rm -rf "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$(nproc)"
done
