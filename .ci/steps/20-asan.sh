#!/usr/bin/env bash
# The whole build and test suite again under AddressSanitizer and UBSan, the
# long rounds (label soak) aside; the tests run the built tagtrim, so the
# program is checked too. About a minute.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

need_packages cmake ninja-build g++ googletest libgtest-dev util-linux

cmake --workflow --preset asan
