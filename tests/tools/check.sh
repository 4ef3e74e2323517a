# The shell tests' one assertion: `check WHAT EXPECTED GOT` prints the outcome and counts a failure
# in `failures`, so a test can go on and report every check before it exits with the count.
failures=0
check() {
    local what=$1 expected=$2 got=$3
    if [ "$expected" = "$got" ]; then
        echo "ok: $what"
    else
        echo "FAILED: $what: expected '$expected', got '$got'"
        failures=$((failures + 1))
    fi
}
