#!/usr/bin/env bash
# Runs one browser test file with node's test runner ($1: node, $2: the file). A run in which
# nothing failed and some test was skipped ends with status 77, which CTest (SKIP_RETURN_CODE)
# shows as skipped.
set -o pipefail
out=$(mktemp "${TMPDIR:-/tmp}/corvane-browser-run-XXXXXX") || exit 1
"$1" --test --test-reporter=spec "$2" 2>&1 | tee "$out"
rc=$?
if [ "$rc" -eq 0 ] && grep -qE '^. skipped [1-9]' "$out"; then rc=77; fi
rm -f "$out"
exit "$rc"
