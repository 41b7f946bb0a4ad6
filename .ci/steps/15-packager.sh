#!/usr/bin/env bash
# The build a packager makes: no presets, the default generator and options
# (TAGTRIM_WERROR off), a plain Release build with g++ (the programs) and
# then with clang (with the test suite but the long rounds), and an install
# to a prefix. First, the
# defaults such a build rests on: no build type named means Release, tests
# are on where tagtrim is the top-level project and off as a part of
# another, a missing GoogleTest says how to build without it, and a missing
# Google Benchmark leaves the benchmarks out. About a minute.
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
plain=$work/plain
cmake -S . -B "$plain" >/dev/null
build_type=$(cached "$plain" CMAKE_BUILD_TYPE:STRING)
[ "$build_type" = Release ] || fail "a build that names no type is '$build_type', not Release"
[ "$(cached "$plain" TAGTRIM_TESTS:BOOL)" = ON ] || fail "tests are off at the top level"
[ "$(cached "$plain" TAGTRIM_BENCH:BOOL)" = ON ] || fail "benchmarks are off at the top level"
[ "$(cached "$plain" TAGTRIM_WERROR:BOOL)" = OFF ] || fail "TAGTRIM_WERROR is on by default"

outer=$work/outer
mkdir "$outer"
cat >"$outer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(outer LANGUAGES CXX)
add_subdirectory("$PWD" tagtrim)
EOF
cmake -S "$outer" -B "$outer/build" >/dev/null
[ "$(cached "$outer/build" TAGTRIM_TESTS:BOOL)" = OFF ] ||
  fail "tests are on inside another project"
[ "$(cached "$outer/build" TAGTRIM_BENCH:BOOL)" = OFF ] ||
  fail "benchmarks are on inside another project"
[ -z "$(cached "$outer/build" CMAKE_BUILD_TYPE:STRING)" ] ||
  fail "tagtrim chose the build type of the project that includes it"

log=$work/no-gtest.log
status=0
cmake -S . -B "$work/no-gtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "configuring with tests on and no GoogleTest succeeded"
grep -q -- '-DTAGTRIM_TESTS=OFF' "$log" ||
  fail "a missing GoogleTest does not say how to build without the tests: $(cat "$log")"

log=$work/no-benchmark.log
cmake -S . -B "$work/no-benchmark" -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$log" 2>&1 ||
  fail "configuring without Google Benchmark failed: $(cat "$log")"
grep -q 'benchmarks are not built' "$log" ||
  fail "configuring without Google Benchmark does not say that the benchmarks are left out"

# With g++, the programs alone, as a packager who builds without the tests
# would: the default workflow has run the suite with g++ already. With
# clang, the suite too, the long rounds (label soak) aside, which .ci/run
# runs once. Most tests wait on processes, disks and sleeps rather than
# compute: many at once.
for compiler in g++ clang++; do
  echo "-- plain Release build with $compiler"
  dir=build/packager-$compiler
  rm -rf "$dir"
  tests=ON
  [ "$compiler" = g++ ] && tests=OFF
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$compiler" \
    -DTAGTRIM_TESTS=$tests >/dev/null
  cmake --build "$dir" -j"$(nproc)"
  [ "$tests" = OFF ] ||
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j16 -LE '^soak$'
done

echo "-- install to a prefix"
cmake --install build/packager-g++ --prefix "$work/prefix" >/dev/null
for file in bin/tagtrim bin/tagtrim-batch share/man/man1/tagtrim.1 \
  share/man/man1/tagtrim-batch.1; do
  [ -f "$work/prefix/$file" ] || fail "the install lacks $file"
done
[ ! -e "$work/prefix/share/doc" ] || fail "the install holds the Debian package's files"
