#!/usr/bin/env bash
# CI: the tree comparison still runs, on a tree of 300 files, once each, and
# every exact command gives the batch's result. Timing only for the record:
# the numbers of a shared CI machine mean nothing. A few seconds.
set -euo pipefail
cd "$(dirname "$0")/../.."

TREES=tiny ROUNDS=1 PLOT= bench/compare_tree.sh
