#!/bin/sh
# check_staging.sh BUILD_DIR README: `cmake --install` of the build into a staging folder, with
# prefix /usr as the package has it, gives exactly the files the README's "Install" section
# lists (the fenced block after its "installed files" marker), the tools executable and nothing
# else.
set -u
build=$1 readme=$2
work=$(mktemp -d -p "${TEST_TMPDIR:-/tmp}") || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

DESTDIR=$work/stage cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install failed"; exit 1; }
(cd "$work/stage" && find . ! -type d | sed 's|^\.||' | sort) >"$work/installed"
awk '/<!-- installed files -->/ { marked = 1; next }
     marked && /^```/ { if (inside) exit; inside = 1; next }
     inside' "$readme" | sort >"$work/listed"
[ -s "$work/listed" ] || fail "$readme: no list of installed files after <!-- installed files -->"
if ! diff -u "$work/listed" "$work/installed" >"$work/diff"; then
  fail "installed files (+) differ from the README's list (-):"
  grep '^[-+]/' "$work/diff"
fi
while read -r file; do
  case $file in
    /usr/bin/*) [ -x "$work/stage$file" ] || fail "$file is not executable" ;;
    *) [ -x "$work/stage$file" ] && fail "$file is executable" ;;
  esac
done <"$work/installed"
[ "$failed" -eq 0 ] && echo "$(wc -l <"$work/installed") files installed, as the README lists them"
exit "$failed"
