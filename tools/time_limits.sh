# How much longer than the time limits in meson.build meson gives each test. Those limits fit the
# usual run, as many test programs at a time as the machine has cores and little else; on a busier
# machine each process gets about one core in (runnable processes / cores), and a test that is slow
# but not hung must not be killed as hung. Sourced by tools/steps and tests/tools/time_limits_test.sh.

# The factor for a machine whose load average was LOAD before the tests, with BUSY processes
# started beside them and JOBS test programs at a time, on CORES cores: the runnable processes per
# core, rounded up to a tenth, never below 1.
time_limit_factor() {
    awk -v load="$1" -v busy="$2" -v jobs="$3" -v cores="$4" 'BEGIN {
        tenths = (load + busy + jobs) * 10 / cores
        rounded = int(tenths)
        if (rounded < tenths) rounded++
        if (rounded <= 10) print 1
        else print rounded / 10
    }'
}
