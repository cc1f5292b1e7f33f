#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each (first argument, default 10), starting from the
# committed seeds in fuzz/corpus/<target>. New inputs go to build/fuzz/corpus/<target>, findings
# to build/fuzz/findings/. Fails if any target finds something.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
status=0
for binary in build/fuzz/fuzz_*; do
    target=${binary#build/fuzz/fuzz_}
    mkdir -p "build/fuzz/corpus/$target" build/fuzz/findings
    echo "=== fuzz $target for ${seconds}s"
    if ! "$binary" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
            -artifact_prefix=build/fuzz/findings/ "build/fuzz/corpus/$target" \
            "fuzz/corpus/$target" 2>"build/fuzz/$target.log"; then
        tail -30 "build/fuzz/$target.log"
        status=1
    fi
    grep -E "stat::number_of_executed_units|stat::average_exec_per_sec" "build/fuzz/$target.log"
done
exit $status
