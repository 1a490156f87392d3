#!/bin/bash
# make test-long: each test of the boots of platforms/long/ in a process of its own, all at
# once, with a line as each test and each of its boots starts and ends. Fails when one fails,
# with that test's output.
# Usage: scripts/test-long.sh [TEST_PROGRAM]
set -u
PROGRAM=${1:-build/release/tests/image/test_image}
FILTER='Platforms/Differential.*long_*:LongPlatform.*'
[ -x "$PROGRAM" ] || { echo "test-long: $PROGRAM is missing (make build-release)" >&2; exit 2; }
export SOCSIM_LONG_PLATFORMS=1
LOGS=$(mktemp -d "${TMPDIR:-/tmp}/socsim-test-long.XXXXXX")
trap 'rm -rf "$LOGS"' EXIT

# The tests' full names, from the program's own list.
mapfile -t TESTS < <("$PROGRAM" --gtest_list_tests --gtest_filter="$FILTER" |
    awk '/^[^ ]/ { suite = $1; next } /^  / { print suite $1 }')
[ "${#TESTS[@]}" -gt 0 ] || { echo "test-long: no tests match $FILTER" >&2; exit 2; }
echo "test-long: ${#TESTS[@]} tests at once"

run_one() {
    local test=$1 log=$2 t0=$SECONDS
    echo "[start] $test"
    "$PROGRAM" --gtest_filter="$test" --gtest_brief=1 2>&1 | tee "$log" |
        grep --line-buffered ' engine boot '
    local status=${PIPESTATUS[0]}
    if [ "$status" -eq 0 ]; then
        echo "[pass]  $test in $((SECONDS - t0)) s"
    else
        echo "[FAIL]  $test in $((SECONDS - t0)) s, status $status:"
        sed 's/^/    /' "$log"
    fi
    return "$status"
}

pids=()
for i in "${!TESTS[@]}"; do
    run_one "${TESTS[$i]}" "$LOGS/$i.log" &
    pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
    wait "$pid" || failed=$((failed + 1))
done
echo "test-long: ${#TESTS[@]} tests in $SECONDS s, $failed failed"
[ "$failed" -eq 0 ]
