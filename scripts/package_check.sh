#!/bin/bash
# The Debian packages, end to end, as a user meets them: both built from this checkout (each one's
# size, installed size and dependencies printed) and checked by lintian (no errors, no warnings);
# then, as root, installed into a fresh Debian root of this script's own (mmdebstrap), never into
# the machine it runs on: the board's package alone with apt from Debian's archive (no capstone,
# no z3, its Depends exactly the C and C++ runtimes and liblzma), its files as docs/packaging.md
# lists them, its tools from /usr/bin (--version, --help, the manual page) used on a copy of Debian's
# OVMF flash image (the driver and the provider inserted, listed, extracted and compared with the
# installed images); then the checks' package, whose image_check and image_proof check the
# extracted images against the installed maps; then both purged, with nothing of them left.
# A user other than root gets the packages built and linted, and one line saying the fresh root
# was skipped. The root is $dir/package-root; one that a stopped run left is removed first.
#
# Packages: in $BUILD_DIR/package-check/package, or with PACKAGE_BUILD_DIR=DIR those of DIR's
# build as it is (DIR/package; scripts/test.sh gives it the default build).
# (--in-root ROOT is this script's own part run by mmdebstrap inside the fresh root.)
# dpkg-query's formats and the hook's command line are for dpkg and sh to expand.
# shellcheck disable=SC2016
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "$0")/lib/common.sh"

BOARD=legacyregion2bridge
CHECKS=legacyregion2bridge-checks
# What the board's package may depend on: the C and C++ runtimes and liblzma, nothing of the checks.
BOARD_DEPENDS="libc6 libgcc-s1 liblzma5 libstdc++6"
FLASH_IMAGE=/usr/share/OVMF/OVMF_CODE_4M.fd
MIRROR=http://deb.debian.org/debian
dir=${PACKAGE_BUILD_DIR:-$BUILD_DIR/package-check}

fail() { echo "package_check.sh: $*" >&2; exit 1; }

# listed_files PACKAGE: the files docs/packaging.md lists for PACKAGE, sorted.
listed_files() {
  awk -v marker="<!-- installed files: $1 -->" '
       $0 == marker { marked = 1; next }
       marked && /^```/ { if (inside) exit; inside = 1; next }
       inside' "$ROOT/docs/packaging.md" | sort
}

# ---------------------------------------------------------------------------------------------
# Inside the fresh root ($root; $inside is the folder of this check in it, $work the same from
# outside): run by mmdebstrap's customize hook, with the root's /proc and /dev set up; every
# command of the packages runs in it through chroot.

# in_root COMMAND...: the command in the root, with a plain environment of its own.
in_root() {
  chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# pkg_status PACKAGE: its dpkg status in the root ("install ok installed"), empty if dpkg knows none.
pkg_status() { in_root dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true; }
# apt_install PACKAGE: the package file, with what it depends on from Debian's archive.
apt_install() {
  in_root apt-get install -y -q --no-install-recommends "$inside/$1" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get install $1 in the fresh root failed (above)"; }
}
# installed_files PACKAGE: its files (not its folders) as dpkg lists them in the root, sorted.
installed_files() {
  local path
  in_root dpkg -L "$1" | sort | while read -r path; do [ -d "$root$path" ] || echo "$path"; done
}
# same_files_as_listed PACKAGE
same_files_as_listed() {
  listed_files "$1" >"$work/listed.$1"
  [ -s "$work/listed.$1" ] || fail "docs/packaging.md lists no files after <!-- installed files: $1 -->"
  installed_files "$1" >"$work/files.$1"
  diff -u "$work/listed.$1" "$work/files.$1" ||
    fail "$1: the installed files (+) are not the list of docs/packaging.md (-): mend the list or the install rules"
  echo "$1: $(grep -c . "$work/files.$1") files, as docs/packaging.md lists them"
}
# tools_and_pages PACKAGE: each tool it installs in /usr/bin runs from PATH and has its page.
tools_and_pages() {
  local tool
  while read -r tool; do
    [ "$(in_root sh -c "command -v $tool")" = "/usr/bin/$tool" ] || fail "$tool is not /usr/bin/$tool on PATH"
    [ "$(in_root "$tool" --version)" = "$tool $version" ] ||
      fail "$tool --version prints '$(in_root "$tool" --version 2>&1)', not '$tool $version'"
    in_root "$tool" --help >"$work/help" 2>&1 || fail "$tool --help exits non-zero: $(head -1 "$work/help")"
    grep -qE "^usage: $tool( |$)" "$work/help" || fail "$tool --help shows no line 'usage: $tool'"
    [ "$(in_root man -w "$tool")" = "/usr/share/man/man1/$tool.1.gz" ] ||
      fail "man -w $tool: $(in_root man -w "$tool" 2>&1)"
    in_root env MANWIDTH=80 man "$tool" 2>/dev/null | grep -q '^SYNOPSIS' || fail "man $tool shows no SYNOPSIS"
    echo "$tool: --version, --help, man $tool"
  done < <(sed -n 's|^/usr/bin/||p' "$work/files.$1")
}
# The name of a firmware file: the GUID its header starts with, in its 8-4-4-4-12 form (the
# fields little-endian as EFI_GUID stores them).
file_guid() {
  local b
  read -r -a b < <(od -An -tx1 -N16 "$1" | tr 'a-f' 'A-F' | xargs)
  echo "${b[3]}${b[2]}${b[1]}${b[0]}-${b[5]}${b[4]}-${b[7]}${b[6]}-${b[8]}${b[9]}-${b[10]}${b[11]}${b[12]}${b[13]}${b[14]}${b[15]}"
}
data=/usr/share/$BOARD/x64

install_board() {
  local brought depends pkg
  in_root dpkg-query -W -f='${Package}\n' | sort >"$work/before"
  apt_install "$board_deb"
  [ "$(pkg_status "$BOARD")" = "install ok installed" ] || fail "$BOARD is not installed after apt-get install"
  for pkg in libcapstone4 libz3-4; do
    [ "$(pkg_status "$pkg")" = "install ok installed" ] &&
      fail "installing $BOARD alone brought in $pkg: only $CHECKS may need it"
  done
  depends=$(in_root dpkg-query -W -f='${Depends}' "$BOARD" | tr ',' '\n' | sed -e 's/^ *//' -e 's/ .*//' | sort | xargs)
  [ "$depends" = "$BOARD_DEPENDS" ] || fail "$BOARD depends on '$depends', not exactly '$BOARD_DEPENDS'"
  brought=$(in_root dpkg-query -W -f='${Package}\n' | sort | comm -13 "$work/before" - | grep -vx "$BOARD" | xargs)
  echo "$BOARD installed alone with apt: depends on $depends; brought in: ${brought:-nothing else}"
  same_files_as_listed "$BOARD"
}

# What a board needs stands where its user looks, the QEMU provider apart, and no test copy
# (mislinked, tampered, probing, older or signed with the test key) is in the package.
board_layout() {
  local arch copies file
  for arch in x64 ia32; do
    for file in LegacyRegion2Bridge.efi LegacyRegion2Bridge.ffs LegacyRegion2Check.efi; do
      [ -f "$root/usr/share/$BOARD/$arch/$file" ] || fail "the package has no /usr/share/$BOARD/$arch/$file"
    done
    [ -f "$root/usr/share/$BOARD/qemu-only/$arch/QemuLegacyRegion.ffs" ] ||
      fail "the package has no QEMU provider in /usr/share/$BOARD/qemu-only/$arch"
    for file in "$root/usr/share/$BOARD/$arch"/Qemu*; do
      [ -e "$file" ] && fail "the QEMU provider stands beside the board's files: ${file#"$root"}"
    done
  done
  copies=$(grep -E 'WritableCode|ExecutableData|tampered|signed|SseProbe|TestBed|older' "$work/files.$BOARD" || true)
  [ -z "$copies" ] || fail "the package holds test copies: $copies"
  echo "$BOARD: the driver and the check application in x64/ and ia32/, the QEMU provider in qemu-only/, no test copy"
}

# The stock flash image: the driver alone inserted by the installed firmware_image, as on a board,
# warns that nothing in OVMF provides the protocol it waits for; then the driver and the QEMU
# provider inserted into its DXE volume, the result listed, and each image extracted again and
# compared with the installed one.
board_on_flash_image() {
  local bridge_guid provider_guid qemu=/usr/share/$BOARD/qemu-only/x64
  bridge_guid=$(file_guid "$root$data/LegacyRegion2Bridge.ffs")
  provider_guid=$(file_guid "$root$qemu/QemuLegacyRegion.ffs")
  in_root firmware_image list "$flash" >"$work/stock.txt" || fail "firmware_image list $FLASH_IMAGE failed"
  grep -qi "$bridge_guid" "$work/stock.txt" && fail "the stock image already holds the driver ($bridge_guid)"
  in_root firmware_image insert --image "$flash" --out "$inside/alone.fd" "$data/LegacyRegion2Bridge.ffs" \
    >/dev/null 2>"$work/alone.stderr" || fail "firmware_image insert of the driver alone failed: $(cat "$work/alone.stderr")"
  grep -q "warning: .* waits for EFI_LEGACY_REGION_PROTOCOL" "$work/alone.stderr" ||
    fail "the driver inserted alone into $FLASH_IMAGE got no warning that nothing provides its protocol"
  in_root firmware_image insert --image "$flash" --out "$inside/ovmf.fd" \
    "$qemu/QemuLegacyRegion.ffs" "$data/LegacyRegion2Bridge.ffs" >/dev/null 2>"$work/both.stderr" ||
    fail "firmware_image insert failed: $(cat "$work/both.stderr")"
  [ -s "$work/both.stderr" ] && fail "the driver and its provider inserted got a warning: $(cat "$work/both.stderr")"
  in_root firmware_image list "$inside/ovmf.fd" >"$work/edited.txt" ||
    fail "firmware_image list of the edited image failed"
  grep -qi "$bridge_guid" "$work/edited.txt" || fail "firmware_image list does not show the driver's file $bridge_guid"
  grep -qi "$provider_guid" "$work/edited.txt" ||
    fail "firmware_image list does not show the provider's file $provider_guid"
  in_root firmware_image extract --image "$inside/ovmf.fd" --out "$inside/bridge.efi" --pe "$bridge_guid" ||
    fail "firmware_image extract of the driver failed"
  cmp "$work/bridge.efi" "$root$data/LegacyRegion2Bridge.efi" || fail "the extracted driver is not the installed one"
  in_root firmware_image extract --image "$inside/ovmf.fd" --out "$inside/provider.efi" --pe "$provider_guid" ||
    fail "firmware_image extract of the provider failed"
  cmp "$work/provider.efi" "$root$qemu/QemuLegacyRegion.efi" || fail "the extracted provider is not the installed one"
  echo "firmware_image: the driver alone inserted into $FLASH_IMAGE with the warning; the driver and the provider" \
    "inserted, listed, extracted as installed"
}

install_checks() {
  local pkg
  apt_install "$checks_deb"
  for pkg in "$CHECKS" libcapstone4 libz3-4; do
    [ "$(pkg_status "$pkg")" = "install ok installed" ] || fail "$pkg is not installed after apt-get install $checks_deb"
  done
  in_root dpkg-query -W -f='${Depends}' "$CHECKS" | grep -q "$BOARD (= $version)" ||
    fail "$CHECKS does not depend on $BOARD (= $version)"
  echo "$CHECKS installed with apt, libcapstone4 and libz3-4 from Debian's archive"
  same_files_as_listed "$CHECKS"
}

# The installed checks on the images extracted from the flash image, with the installed maps.
checks_on_flash_image() {
  in_root image_check --image "$inside/bridge.efi" --map "$data/LegacyRegion2Bridge.map" --subsystem 11 \
    --entry DriverEntry --record ProducedLegacyRegion2 --slots Decode,Lock,BootLock,UnLock,GetInfo \
    --read-only EFI_LEGACY_REGION2_PROTOCOL_GUID --read-only EFI_LEGACY_REGION_PROTOCOL_GUID ||
    fail "image_check of the extracted driver failed"
  in_root image_check --image "$inside/provider.efi" --map "/usr/share/$BOARD/qemu-only/x64/QemuLegacyRegion.map" --subsystem 11 \
    --entry QemuLegacyRegionEntry --record PamLegacyRegion --slots Decode,Lock,BootLock,UnLock ||
    fail "image_check of the extracted provider failed"
  in_root image_proof --image "$inside/bridge.efi" --map "$data/LegacyRegion2Bridge.map" ||
    fail "image_proof of the extracted driver failed"
}

purge_both() {
  local left pkg path
  in_root apt-get purge -y -q "$CHECKS" "$BOARD" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get purge $CHECKS $BOARD failed (above)"; }
  for pkg in "$CHECKS" "$BOARD"; do
    case $(pkg_status "$pkg") in
      "" | *" not-installed") ;;
      *) fail "dpkg still knows $pkg after the purge: $(pkg_status "$pkg")" ;;
    esac
  done
  # Shared folders (/usr/bin, /usr/share/man/man1) stay; the packages' own must be gone.
  left=$({ cat "$work/files.$BOARD" "$work/files.$CHECKS"
           printf '%s\n' "/usr/share/$BOARD" "/usr/share/doc/$BOARD" "/usr/share/doc/$CHECKS"; } |
         while read -r path; do if [ -e "$root$path" ] || [ -L "$root$path" ]; then echo "$path"; fi; done)
  [ -z "$left" ] || fail "left in the root after the purge: $left"
  echo "purged: nothing of $BOARD or $CHECKS left"
}

if [ "${1:-}" = "--in-root" ]; then
  root=$2
  inside=/tmp/package-check
  work=$root$inside
  mkdir -p "$work"
  cp "$LR2_PACKAGE_DIR/${BOARD}_"*.deb "$LR2_PACKAGE_DIR/${CHECKS}_"*.deb "$FLASH_IMAGE" "$work/"
  board_deb=$(cd "$work" && echo "${BOARD}_"*.deb)
  checks_deb=$(cd "$work" && echo "${CHECKS}_"*.deb)
  flash=$inside/$(basename "$FLASH_IMAGE")
  version=$(dpkg-deb -f "$work/$board_deb" Version)
  TIMINGS_HEADING="time taken in the fresh root"

  timed "fresh root: $BOARD installed alone" install_board
  timed "fresh root: $BOARD's layout" board_layout
  timed "fresh root: $BOARD's tools and manual pages" tools_and_pages "$BOARD"
  timed "fresh root: $BOARD's tools on $FLASH_IMAGE" board_on_flash_image
  timed "fresh root: $CHECKS installed" install_checks
  timed "fresh root: $CHECKS's tools and manual pages" tools_and_pages "$CHECKS"
  timed "fresh root: $CHECKS's tools on the extracted images" checks_on_flash_image
  timed "fresh root: both purged" purge_both
  print_timings
  exit 0
fi

# ---------------------------------------------------------------------------------------------
# On the machine: the packages built and linted, and the fresh root made around the part above.
ensure_packages "${PACKAGES_BUILD[@]}" lintian
package_root=$dir/package-root

# remove_root [WHY]: the fresh root gone, with whatever a stopped run left mounted in it (deepest
# first); WHY, if given, is said when there was one.
remove_root() {
  local target mounts=() mount
  [ -e "$package_root" ] || return 0
  if [ -n "${1:-}" ]; then echo "removing $package_root: $1"; fi
  target=$(realpath "$package_root")
  mapfile -t mounts < <(awk -v r="$target" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo |
                          sort -r)
  for mount in "${mounts[@]}"; do
    umount --lazy "$mount" ||
      { echo "package_check.sh: cannot unmount $mount (left by a stopped run): unmount it by hand" >&2; return 1; }
  done
  rm -rf --one-file-system "$package_root" ||
    { echo "package_check.sh: cannot remove $package_root (left by a stopped run): remove it by hand" >&2; return 1; }
}

build_packages() {
  local deb
  configure_and_build_in "$dir" -- --target install_contents || return
  rm -f "$dir"/package/*.deb
  (cd "$dir" && cpack -G DEB >cpack.log 2>&1) ||
    { cat "$dir/cpack.log"; echo "package_check.sh: cpack failed (above)" >&2; return 1; }
  for deb in "$dir/package/${BOARD}_"*.deb "$dir/package/${CHECKS}_"*.deb; do
    [ -f "$deb" ] || { echo "package_check.sh: cpack made no $deb (see $dir/cpack.log)" >&2; return 1; }
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
    echo "  Depends: $(dpkg-deb -f "$deb" Depends)"
    if [ -n "$(dpkg-deb -f "$deb" Suggests)" ]; then echo "  Suggests: $(dpkg-deb -f "$deb" Suggests)"; fi
  done
}

# Warnings fail it too: there are none today, and each would be something a user of the
# packages sees.
run_lintian() {
  local status=0
  lintian --fail-on error,warning "$dir/package/${BOARD}_"*.deb "$dir/package/${CHECKS}_"*.deb \
    >"$dir/lintian.log" 2>&1 || status=$?
  grep -v '^running with root privileges is not recommended!$' "$dir/lintian.log" || true
  [ "$status" -eq 0 ] ||
    { echo "package_check.sh: lintian exits $status: errors or warnings (above); mend the packaging" >&2; return 1; }
  echo "lintian: no errors, no warnings"
}

fresh_root() {
  local suite
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$suite" ] || {
    echo "package_check.sh: /etc/os-release names no VERSION_CODENAME: no Debian suite for the fresh root" >&2
    return 1
  }
  remove_root "a fresh root that a stopped run left" || return
  # The variant apt: the essential packages and apt, which bring the board's four libraries
  # already; man-db for man -w.
  LR2_PACKAGE_DIR=$dir/package mmdebstrap --quiet --mode=root --variant=apt --include=man-db --format=directory \
      --customize-hook='"$LR2_PACKAGE_CHECK" --in-root "$1"' "$suite" "$package_root" "$MIRROR" || {
    echo "package_check.sh: the fresh $suite root (mmdebstrap from $MIRROR) or a check in it failed (above)" >&2
    return 1
  }
  remove_root
}

timed "packages: build and cpack" build_packages
timed "packages: lintian" run_lintian
if [ "$(id -u)" -ne 0 ]; then
  skipped "the packages in a fresh Debian root (installed, used, purged): needs root: mmdebstrap --mode=root and" \
    "chroot; run scripts/package_check.sh as root"
else
  ensure_packages mmdebstrap ovmf
  trap remove_root EXIT
  export LR2_PACKAGE_CHECK
  LR2_PACKAGE_CHECK=$(realpath "$0")
  timed "packages: a fresh Debian root (mmdebstrap), installed, used and purged there" fresh_root
fi
print_timings
