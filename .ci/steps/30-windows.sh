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
need_packages g++-mingw-w64-i686-posix wine wine32:i386
