#!/usr/bin/env bash
# Each fuzz target for a minute from the committed seeds, with the dictionary.
# The seeds are copied to a temporary folder, so that nothing the fuzzer finds
# or adds is written into the checkout. Any crash, divergence, leak or timeout
# fails the step. The targets run side by side: about a minute and a half.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

need_packages cmake ninja-build clang libclang-rt-14-dev llvm

cmake --preset fuzz
cmake --build --preset fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The targets side by side, each on a core of its own where there is one.
targets=(passes lineend stream)
pids=()
for target in "${targets[@]}"; do
  mkdir "$work/$target"
  cp fuzz/corpus/"$target"/* "$work/$target/"
  build/fuzz/fuzz/"$target"_fuzz -max_total_time=60 -timeout=30 -print_final_stats=1 \
    -dict=fuzz/tagtrim.dict -artifact_prefix="$work/$target-" "$work/$target" \
    >"$work/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$work/$target.log"  # it shows the input, in bytes and in Base64
    echo "${target}_fuzz: found a fault (exit status $status)" >&2
    failed=1
    continue
  fi
  echo "${target}_fuzz: $(grep -E '^Done [0-9]+ runs' "$work/$target.log")"
done
exit "$failed"
