#!/usr/bin/env bash
# The file layer reads and writes from threads of its own: its tests and the
# program's run again under ThreadSanitizer. About a minute.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

need_packages cmake ninja-build g++ googletest libgtest-dev

cmake --workflow --preset tsan
