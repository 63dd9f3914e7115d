#!/bin/sh
# check_staging.sh BUILD_DIR LIST COMPONENT=PACKAGE...: for each component, `cmake --install`
# of it into a staging folder of its own, with prefix /usr as the packages have it, gives exactly
# the files LIST (docs/packaging.md) lists for its package (the fenced block after the
# marker "<!-- installed files: PACKAGE -->"), the tools executable and nothing else.
set -u
build=$1 list=$2
shift 2
work=$(mktemp -d -p "${TEST_TMPDIR:-/tmp}") || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

for pair in "$@"; do
  component=${pair%%=*} package=${pair#*=}
  stage=$work/stage-$component
  DESTDIR=$stage cmake --install "$build" --prefix /usr --component "$component" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install --component $component failed"; continue; }
  (cd "$stage" && find . ! -type d | sed 's|^\.||' | sort) >"$work/installed"
  awk -v marker="<!-- installed files: $package -->" '
       $0 == marker { marked = 1; next }
       marked && /^```/ { if (inside) exit; inside = 1; next }
       inside' "$list" | sort >"$work/listed"
  [ -s "$work/listed" ] || { fail "$list: no list of installed files after <!-- installed files: $package -->"; continue; }
  if ! diff -u "$work/listed" "$work/installed" >"$work/diff"; then
    fail "$package: installed files (+) differ from the list of $list (-):"
    grep '^[-+]/' "$work/diff"
  fi
  while read -r file; do
    case $file in
      /usr/bin/*) [ -x "$stage$file" ] || fail "$file is not executable" ;;
      *) [ -x "$stage$file" ] && fail "$file is executable" ;;
    esac
  done <"$work/installed"
  [ "$failed" -eq 0 ] && echo "$package: $(wc -l <"$work/installed") files installed, as $list lists them"
done
exit "$failed"
