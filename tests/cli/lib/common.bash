# What every script in tests/cli/ begins with (sourced, not a test of its own): the tool given as
# the script's first argument, a working folder made current and removed at exit, and fail, which
# says what went wrong and counts it. A script that has more to undo at exit sets its own trap.
#   source "$(dirname "$0")/lib/common.bash" "$1"
tool=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# finish FAILED PASSED: the last line of a script: with a failure, "N FAILED" and exit 1, else PASSED.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures $1"
    exit 1
  fi
  echo "$2"
}
