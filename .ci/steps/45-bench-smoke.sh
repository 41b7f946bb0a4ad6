#!/usr/bin/env bash
# CI: the comparison scripts still run, each on a tiny tree, once, and every
# exact command gives the expected bytes; a mismatch fails the step. Timing
# only for the record: the numbers of a shared CI machine mean nothing. A
# batch that refuses a folder operand has those rows skipped, not failed.
# A few seconds.
set -euo pipefail
cd "$(dirname "$0")/../.."

TREES=tiny ROUNDS=1 PLOT='' bench/compare_tree.sh
FILES=300 MARKED=50 ROUNDS=1 bench/compare_walk.sh
FILES=300 FOLDERS=10 bench/syscalls.sh
