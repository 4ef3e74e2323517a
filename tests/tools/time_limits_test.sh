#!/usr/bin/env bash
# The factor by which tools/steps stretches meson's time limits on a busy machine.
set -euo pipefail

source_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=../../tools/time_limits.sh
. "$source_root/tools/time_limits.sh"
. "$source_root/tests/tools/check.sh"

# what; load average, busy processes, tests at a time, cores; factor
while read -r what load busy jobs cores expected; do
    check "${what//-/ }" "$expected" "$(time_limit_factor "$load" "$busy" "$jobs" "$cores")"
done <<'CASES'
fewer-tests-than-cores-keep-the-limits         0.00   0  3 8 1
the-usual-run-with-the-build's-load-left       0.80   0  8 8 1.1
the-default-repeat-load-on-eight-cores         0.00  16  8 8 3
a-hundredth-more-rounds-up-to-a-tenth          0.01  16  8 8 3.1
a-machine-already-at-load-33                  33.00   0  8 8 5.2
CASES

exit $failures
