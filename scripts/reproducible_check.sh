#!/bin/bash
# reproducible_check.sh DIR_A DIR_B: the Debian packages of two builds (DIR_A/package/*.deb and
# DIR_B/package/*.deb, as `cpack -G DEB` writes them) are the same: the same names, and each the
# same bytes. Prints each package's sha256. Where one differs, it names the package and what
# differs inside: the control fields, the files' list (modes, owners, sizes, times) and each
# file whose contents differ (for text, the lines). Exit 1 on any difference, 2 on bad arguments.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 DIR_A DIR_B  (two build folders, each with its packages in package/)" >&2; exit 2; }
a=$1 b=$2
for d in "$a" "$b"; do
  compgen -G "$d/package/*.deb" >/dev/null || {
    echo "reproducible_check.sh: no packages in $d/package: build them with" \
      "cmake --build $d --target install_contents && (cd $d && cpack -G DEB)" >&2
    exit 2
  }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

names() { (cd "$1/package" && ls -- *.deb); }
names "$a" >"$work/names.a"
names "$b" >"$work/names.b"
if ! diff "$work/names.a" "$work/names.b" >/dev/null; then
  echo "reproducible_check.sh: the two builds made different packages:" >&2
  comm -23 "$work/names.a" "$work/names.b" | sed "s|^|  only in $a/package: |" >&2
  comm -13 "$work/names.a" "$work/names.b" | sed "s|^|  only in $b/package: |" >&2
  exit 1
fi

# diff_lines DIFF: the changed lines of a unified diff, without its header, indented.
diff_lines() { { grep -E '^[-+]' "$1" || true; } | grep -vE '^(---|\+\+\+) ' | sed 's/^/    /' || true; }

# differences DEB_A DEB_B: what differs between two packages of one name, extracted by dpkg-deb.
differences() {
  local x=$work/x y=$work/y file
  rm -rf "$x" "$y"
  dpkg-deb --raw-extract "$1" "$x"
  dpkg-deb --raw-extract "$2" "$y"
  if ! diff -u "$x/DEBIAN/control" "$y/DEBIAN/control" >"$work/control.diff"; then
    echo "  control fields:"
    diff_lines "$work/control.diff"
  fi
  dpkg-deb --contents "$1" >"$work/contents.a"
  dpkg-deb --contents "$2" >"$work/contents.b"
  if ! diff -u "$work/contents.a" "$work/contents.b" >"$work/contents.diff"; then
    echo "  the files' list (mode, owner, size, time, name):"
    diff_lines "$work/contents.diff"
  fi
  # The control fields are above; every other file, DEBIAN/md5sums too.
  (cd "$x" && find . -type f ! -path ./DEBIAN/control | sort) >"$work/files.a"
  while read -r file; do
    [ -f "$y/$file" ] || continue
    cmp -s "$x/$file" "$y/$file" && continue
    echo "  contents differ: ${file#.}"
    if grep -Iq . "$x/$file" && grep -Iq . "$y/$file"; then
      { diff -u "$x/$file" "$y/$file" || true; } | sed -n '3,42s/^/    /p'
    else
      echo "    first difference at $(cmp "$x/$file" "$y/$file" 2>&1 | sed -n '1s/.* differ: //p'); sizes" \
        "$(stat -c %s "$x/$file") and $(stat -c %s "$y/$file") bytes"
    fi
  done <"$work/files.a"
}

failed=0
while read -r deb; do
  sum_a=$(sha256sum "$a/package/$deb" | cut -d' ' -f1)
  sum_b=$(sha256sum "$b/package/$deb" | cut -d' ' -f1)
  if [ "$sum_a" = "$sum_b" ]; then
    echo "$sum_a  $deb: the same in both builds"
    continue
  fi
  failed=1
  echo "reproducible_check.sh: $deb differs: sha256 $sum_a in $a/package, $sum_b in $b/package" >&2
  differences "$a/package/$deb" "$b/package/$deb" >"$work/report"
  if [ -s "$work/report" ]; then
    cat "$work/report" >&2
  else
    echo "  the same control fields and files: the archive itself differs (member order, times or compression)" >&2
  fi
done <"$work/names.a"
if [ "$failed" -ne 0 ]; then
  echo "reproducible_check.sh: the builds' packages are not byte-identical: something above depends on the" \
    "checkout's or the build's folder, the time, or the machine; make it fixed" >&2
  exit 1
fi
echo "reproducible_check.sh: $(grep -c . "$work/names.a") packages, byte-identical in $a and $b"
