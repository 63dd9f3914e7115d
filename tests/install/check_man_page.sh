#!/bin/bash
# check_man_page.sh NAME PAGE [COMMAND...]: the built manual page of tool NAME formats without
# a warning from man, lexgrog finds its NAME line, it has the sections a user looks for, and,
# with COMMAND (the built tool, behind the emulator when it is cross-built), every option the
# tool's usage shows is described in it.
set -u
name=$1 page=$2
shift 2
command=("$@")
work=$(mktemp -d -p "${TEST_TMPDIR:-/tmp}") || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $name($page): $*"; failed=1; }

MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" >"$work/text" 2>"$work/warnings"
[ -s "$work/warnings" ] && fail "man warns: $(cat "$work/warnings")"
lexgrog "$page" >"$work/whatis" 2>&1 || fail "lexgrog cannot parse it: $(cat "$work/whatis")"
grep -q ": \"$name - " "$work/whatis" || fail "lexgrog finds no '$name - ...' line: $(cat "$work/whatis")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  grep -q "^$section\$" "$work/text" || fail "no section $section"
done
sed -n '/^SYNOPSIS$/,/^[A-Z]/p' "$work/text" | grep -q "^ *$name " || fail "the synopsis does not show '$name'"

if [ ${#command[@]} -gt 0 ]; then
  # The usage is on stdout for --help and on stderr where a tool knows no --help yet.
  "${command[@]}" --help >"$work/usage" 2>&1
  grep -q "^usage: $name " "$work/usage" || fail "the tool prints no usage: $(head -1 "$work/usage")"
  for option in $(grep -o -- '--[a-z][a-z-]*' "$work/usage" | sort -u); do
    grep -q -- "^ *$option\\b" "$work/text" || fail "the usage shows $option, the page's options do not"
  done
fi

[ "$failed" -eq 0 ] && echo "$name: manual page as expected"
exit "$failed"
