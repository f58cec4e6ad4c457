# Sourced by the packaging's shell tests: a check that fails says so, named by the test, and is
# counted, so that one run names every fault; the test ends with [ "$failures" -eq 0 ].
failures=0
fail() {
  echo "$(basename "$0" .sh): $*" >&2
  failures=$((failures + 1))
}
# expect WHAT ACTUAL EXPECTED
expect() {
  [ "$2" = "$3" ] || fail "$1: got \"$2\", expected \"$3\""
}
