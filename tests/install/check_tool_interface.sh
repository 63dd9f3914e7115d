#!/bin/bash
# check_tool_interface.sh NAME VERSION COMMAND...: the tool, run as COMMAND (the built binary,
# behind the emulator when it is cross-built), answers --version with one line
# "NAME VERSION" and --help and -h with what it is for ("NAME: ..."), its usage and its manual
# page, all on stdout with exit 0 and nothing on stderr; and for no arguments and for an unknown
# option prints one line that says what is wrong ("NAME: ...") and then the usage, on stderr,
# with exit 2.
set -u
name=$1 version=$2
shift 2
command=("$@")
work=$(mktemp -d -p "${TEST_TMPDIR:-/tmp}") || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $name: $*"; failed=1; }

# run ARGS...: status, stdout and stderr of one run into $work.
run() {
  status=0
  "${command[@]}" "$@" >"$work/out" 2>"$work/err" || status=$?
}

run --version
[ "$status" -eq 0 ] || fail "--version exits $status"
[ "$(cat "$work/out")" = "$name $version" ] || fail "--version prints '$(cat "$work/out")', not '$name $version'"
[ "$(wc -l <"$work/out")" -eq 1 ] || fail "--version prints more than one line"
[ -s "$work/err" ] && fail "--version writes to stderr: $(head -1 "$work/err")"

for help in --help -h; do
  run "$help"
  [ "$status" -eq 0 ] || fail "$help exits $status"
  head -1 "$work/out" | grep -q "^$name: ." || fail "$help does not start with '$name: ' and what it is for"
  grep -q "^usage: $name " "$work/out" || fail "$help shows no 'usage: $name'"
  tail -1 "$work/out" | grep -q "$name(1)" || fail "$help does not end with the manual page $name(1)"
  [ -s "$work/err" ] && fail "$help writes to stderr: $(head -1 "$work/err")"
done

for args in "" "--no-such-option"; do
  # shellcheck disable=SC2086
  run $args
  [ "$status" -eq 2 ] || fail "'$args' exits $status, not 2"
  head -1 "$work/err" | grep -q "^$name: ." || fail "'$args' does not say what is wrong first: $(head -1 "$work/err")"
  sed -n 2p "$work/err" | grep -q "^usage: $name " || fail "'$args' does not print the usage after the reason"
  [ -s "$work/out" ] && fail "'$args' writes to stdout"
done

[ "$failed" -eq 0 ] && echo "$name: --version, --help and bad arguments as expected"
exit "$failed"
