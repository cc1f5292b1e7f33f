#!/usr/bin/env bash
# Runs every test suite against every built target (arguments: py3, py27), then the sanitizer
# build's tests and a short run of each fuzz target, and fails if any part fails. A target whose
# interpreter is missing is reported loudly as skipped.
set -uo pipefail
PY3=${PY3:-python3} PY27=${PY27:-$(pyenv root 2>/dev/null)/versions/2.7.18/bin/python2.7}
cd "$(dirname "$0")/.."

declare -A python=([py3]="$PY3" [py27]="$PY27")

# The directory that holds numpy for an interpreter (its environment's site-packages).
site_packages() {
    "$1" -c "import os, numpy; print(os.path.dirname(os.path.dirname(numpy.__file__)))"
}
# A suite still running after this many minutes is stopped with SIGABRT, on which the
# interpreter prints every thread's stack (where it hangs), and fails; the others still run.
# (--foreground: Ctrl-C at a terminal still reaches the tests.)
export TEST_MINUTES=${TEST_MINUTES:-30}
# A short run of `make chaos` on each interpreter, about a minute in all.
declare -A chaos_seconds=([py3]=40 [py27]=20)
failed=()
suites=0
for target in py3 py27; do
    if [[ " $* " != *" $target "* ]]; then
        echo "*** WARNING: no interpreter for $target (${python[$target]}): its tests are SKIPPED ***"
        continue
    fi
    echo "=== $target: native tests"
    suites=$((suites + 2))
    # The embedded interpreter knows nothing of the virtual environment: name its packages.
    PYTHONPATH=$(site_packages "${python[$target]}") build/cmake-$target/test_native \
        || failed+=("$target native")
    echo "=== $target: Python tests"
    # foreign_datum.so (built with test_native) registers the schema through the system's
    # libprotobuf, beside tembrix.core (test_protobuf_isolation.py).
    TEMBRIX_FOREIGN_DATUM=build/cmake-$target/foreign_datum.so \
    PYTHONPATH=build/$target timeout --foreground -s ABRT -k 30 "${TEST_MINUTES}m" \
        "${python[$target]}" -m pytest -q -p no:cacheprovider tests/python \
        || failed+=("$target python")
    echo "=== $target: the dataset tool stopped at random moments and resumed (${chaos_seconds[$target]} s)"
    suites=$((suites + 1))
    # The check keeps its own deadlines; this one only guards against the check itself.
    PYTHONPATH=build/$target timeout --foreground -k 30 $((chaos_seconds[$target] + 300)) \
        "${python[$target]}" tools/chaos_dataset.py --seconds "${chaos_seconds[$target]}" \
        || failed+=("$target chaos")
done

echo "=== the typed stub against the module (stubtest), mypy --strict over examples/"
suites=$((suites + 1))
tools/run_typecheck.sh || failed+=("typecheck")
echo "=== the documentation: Sphinx (warnings as errors), then its pages in headless Chromium"
suites=$((suites + 1))
{ tools/build_docs.sh && tools/check_docs.sh; } || failed+=("docs")
echo "=== py3 with AddressSanitizer and UndefinedBehaviorSanitizer"
suites=$((suites + 1))
tools/run_sanitized.sh || failed+=("sanitizers")
echo "=== the package: pip install . into a fresh virtual environment, pip wheel ."
suites=$((suites + 1))
tools/test_package.sh || failed+=("package")
echo "=== fuzz targets, a short run each"
suites=$((suites + 1))
tools/run_fuzzers.sh 10 || failed+=("fuzzers")

[ ${#failed[@]} -gt 0 ] && echo "failed suites: ${failed[*]}"
echo "suites: $((suites - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
