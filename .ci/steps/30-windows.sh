#!/usr/bin/env bash
# The Windows program: cross-compiled with mingw-w64 and checked under wine by
# the same command-line tests that check the Linux program.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

# wine32 comes from the i386 architecture, whose package lists an update
# made before it was added does not hold: update again.
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
unset TAGTRIM_APT_UPDATED
need_packages g++-mingw-w64-i686-posix wine wine32:i386 googletest

cmake --workflow --preset windows
# Both programs large-address-aware: 4 GB of address space under 64-bit
# Windows, so larger files fit in memory.
for exe in build/windows/tagtrim.exe build/windows/tagtrim-batch.exe; do
  i686-w64-mingw32-objdump -p "$exe" | grep -i 'large address aware' >/dev/null ||
    { echo "$exe is not large-address-aware" >&2; exit 1; }
done
# Built by the default workflow that .ci/run starts with.
[ -x build/default/tests/cli_test ] && [ -x build/default/tests/safety_test ] || { cmake --preset default && cmake --build --preset default; }

# The command-line tests of the Linux build, pointed at the Windows program.
# A throwaway wine prefix, made before the tests so that wine's first start
# stays out of their output; a UTF-8 locale, through which wine reads the
# Unicode file names it is given.
export WINEDEBUG=-all LC_ALL=C.UTF-8
WINEPREFIX=$(mktemp -d)
export WINEPREFIX
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
wineboot -i >/dev/null 2>&1
wineserver -w
# One wine server for the whole step, kept until the trap ends it: a program
# started while a server left idle is shutting down can fail to reach it
# and exit 1 at once, before the program runs, which the tests would read
# as the status of a completed run. Wine's own services are started with
# it, their output to nowhere: started by a test, they would keep its
# output open as long as the server lives, and the test would never end.
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1

# The Windows file layer's own tests, its Win32 calls failing on demand.
cmake --workflow --preset windows-tests

export TAGTRIM_EXE="$PWD/build/windows/tagtrim.exe" TAGTRIM_RUNNER=wine TAGTRIM_LINE_ENDS=crlf
build/default/tests/cli_test
# A page past 4 GiB through the 32-bit program, exact (about 20 s; skipped,
# saying so, without the disk room for it and its result).
build/default/tests/memory_test --gtest_filter='MemorySoak.TheWindowsProgramStripsAPagePastFourGiB'
# Of the safety tests, those that hold on any system: links stay links.
build/default/tests/safety_test --gtest_filter='Links.*'
# The batch program on a small tree.
bash tests/win32/batch_tree.sh build/windows/tagtrim-batch.exe
