#!/usr/bin/env bash
# The Python tests on every CPython 3 that pyenv has: for each, a fresh virtual environment in
# build/matrix/<version>/venv with the test requirements, `pip install .` into it (CMake build
# in build/matrix/<version>/cmake), and pytest over tests/python against the installed module.
# Versions before 3.8 are skipped: the package requires 3.8 or later.
#
# Arguments, if any, pick versions by prefix (tools/test_matrix.sh 3.8 3.13). Logs stay in
# build/matrix/<version>.log. TEMBRIX_MATRIX_EXTRA adds pip requirements to every environment.
# Prints a table and fails if any version failed to build or to pass its tests.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
pyenv_root=$(pyenv root)
mkdir -p build/matrix
# The tests must import the installed package, never a build tree.
unset PYTHONPATH

selected() {
    [ $# -gt 1 ] || return 0
    local version=$1 prefix
    shift
    for prefix in "$@"; do
        [[ $version == "$prefix" || $version == "$prefix".* ]] && return 0
    done
    return 1
}

rows=()
passed=0 failed=0 skipped=0
for version in $(pyenv versions --bare | grep -E '^3\.[0-9]+\.[0-9]+$' | sort -V); do
    selected "$version" "$@" || continue
    minor=$(cut -d. -f2 <<<"$version")
    if [ "$minor" -lt 8 ]; then
        echo "=== $version: skipped, the package requires Python >= 3.8"
        rows+=("$(printf '%-9s %s' "$version" "skipped (requires Python >= 3.8)")")
        skipped=$((skipped + 1))
        continue
    fi
    echo "=== $version"
    start=$SECONDS
    dir=build/matrix/$version
    log=$dir.log
    rm -rf "$dir" && mkdir -p "$dir"
    : >"$log"
    venv_python=$root/$dir/venv/bin/python
    pip=("$venv_python" -m pip --disable-pip-version-check)
    state=""
    {
        "$pyenv_root/versions/$version/bin/python3" -m venv "$dir/venv" &&
        # shellcheck disable=SC2086
        "${pip[@]}" install "scikit-build-core>=0.10" "numpy>=2; python_version>='3.9'" \
            "numpy; python_version<'3.9'" pytest protobuf ${TEMBRIX_MATRIX_EXTRA:-}
    } >>"$log" 2>&1 || state="set-up failed"
    if [ -z "$state" ]; then
        build_start=$SECONDS
        "${pip[@]}" install -v --no-build-isolation \
            --config-settings="build-dir=$root/$dir/cmake" "$root" >>"$log" 2>&1 \
            || state="build failed"
        build_time=$((SECONDS - build_start))
    fi
    [ -n "$state" ] || "$venv_python" -c 'import sys, tembrix.core as core
assert core.__file__.startswith(sys.prefix), core.__file__' >>"$log" 2>&1 || state="import failed"
    if [ -n "$state" ]; then
        echo "$state; the end of $log:"
        tail -25 "$log"
        rows+=("$(printf '%-9s %s, see %s' "$version" "$state" "$log")")
        failed=$((failed + 1))
        continue
    fi
    numpy=$("$venv_python" -c "import numpy; print(numpy.__version__)")
    "$venv_python" -m pytest -q -p no:cacheprovider -rfE tests/python >"$dir/pytest.log" 2>&1
    status=$?
    cat "$dir/pytest.log" >>"$log"
    summary=$(tail -1 "$dir/pytest.log")
    count() { grep -oE "[0-9]+ $1" <<<"$summary" | cut -d' ' -f1 || true; }
    n_passed=$(count passed) n_failed=$(count failed) n_errors=$(count error)
    n_skipped=$(count skipped)
    n_failed=$(( ${n_failed:-0} + ${n_errors:-0} ))
    if [ $status -eq 0 ]; then
        result=ok
        passed=$((passed + 1))
    else
        result=FAILED
        failed=$((failed + 1))
        grep -E "^(FAILED|ERROR) " "$dir/pytest.log" | sed 's/^/    /'
        [ -n "$n_passed" ] || tail -15 "$dir/pytest.log"
    fi
    rows+=("$(printf '%-9s %-7s %-7s %6s %6s %7s  build %3ss, all %3ss' "$version" "$result" \
        "$numpy" "${n_passed:-0}" "$n_failed" "${n_skipped:-0}" "$build_time" \
        "$((SECONDS - start))")")
    echo "    $summary"
done

echo
printf '%-9s %-7s %-7s %6s %6s %7s\n' version result numpy passed failed skipped
printf '%s\n' "${rows[@]}"
echo "matrix: $passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
