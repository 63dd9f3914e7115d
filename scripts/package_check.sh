#!/bin/bash
# The Debian package, end to end, as a user meets it: built from this checkout, checked by
# lintian (no errors), installed with dpkg, its tools run from /usr/bin on Debian's OVMF flash
# image (list, insert, and the result read back by the installed firmware_image and
# image_check), each tool's --version and manual page, then removed and purged, with nothing of
# it left. Needs root (dpkg -i).
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "$0")/lib/common.sh"

PACKAGE=legacyregion2bridge
FLASH_IMAGE=/usr/share/OVMF/OVMF_CODE_4M.fd
# A build folder of its own by default; PACKAGE_BUILD_DIR=$BUILD_DIR packages the default build
# as it is (then without the hardening flags below, which only a fresh configure takes).
dir=${PACKAGE_BUILD_DIR:-$BUILD_DIR/package-check}
work=$(mktemp -d)
installed=no
# A run that stops half-way leaves neither its files nor the package installed.
cleanup() {
  [ "$installed" = yes ] && dpkg --purge "$PACKAGE" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

[ "$(id -u)" -eq 0 ] || { echo "package_check.sh: dpkg -i needs root" >&2; exit 1; }
ensure_packages "${PACKAGES_BUILD[@]}" scdoc dpkg-dev lintian man-db ovmf

fail() { echo "package_check.sh: $*" >&2; exit 1; }

build_package() {
  # Debian's hardening flags for the tools, all of them (bindnow too): they read outside input.
  local flags=(env DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get)
  CXXFLAGS="$("${flags[@]}" CXXFLAGS) $("${flags[@]}" CPPFLAGS)" LDFLAGS=$("${flags[@]}" LDFLAGS) \
    configure_and_build_in "$dir" -- --target install_contents || return
  rm -f "$dir"/package/*.deb
  (cd "$dir" && cpack -G DEB >"$work/cpack.log") || { cat "$work/cpack.log"; return 1; }
  deb=$(ls "$dir"/package/${PACKAGE}_*.deb)
  echo "$deb: $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
  dpkg-deb -f "$deb" Package Version Architecture Depends Suggests
}

run_lintian() {
  lintian --fail-on error "$deb" || return
  echo "lintian: no errors"
}

install_package() {
  installed=yes
  dpkg -i "$deb" >/dev/null || return
  dpkg -L "$PACKAGE" | sort >"$work/files"
  echo "installed: $(grep -c . "$work/files") paths"
  # The files, as the README's Install section lists them.
  awk '/<!-- installed files -->/ { marked = 1; next }
       marked && /^```/ { if (inside) exit; inside = 1; next }
       inside' "$ROOT/README.md" | sort >"$work/listed"
  while read -r path; do [ -d "$path" ] || echo "$path"; done <"$work/files" >"$work/installed-files"
  diff -u "$work/listed" "$work/installed-files" || fail "the package's files (+) are not the README's list (-)"
}

installed_tools_and_pages() {
  local tool version
  version=$(dpkg-deb -f "$deb" Version)
  while read -r tool; do
    [ "$(command -v "$tool")" = "/usr/bin/$tool" ] || fail "$tool is not /usr/bin/$tool on PATH"
    [ "$("$tool" --version)" = "$tool $version" ] || fail "$tool --version: $("$tool" --version 2>&1)"
    "$tool" --help | grep -q "^usage: $tool " || fail "$tool --help"
    [ "$(man -w "$tool")" = "/usr/share/man/man1/$tool.1.gz" ] || fail "man -w $tool: $(man -w "$tool" 2>&1)"
    MANWIDTH=80 man "$tool" 2>/dev/null | grep -q '^SYNOPSIS' || fail "man $tool shows no synopsis"
    echo "$tool: --version, --help, man $tool"
  done < <(grep '^/usr/bin/' "$work/files" | sed 's|/usr/bin/||')
}

# The installed tools on the stock flash image: the driver and the provider inserted into the
# DXE volume, then the result listed, each image extracted again, compared with the installed
# one and checked (the driver also proven).
# The name of a firmware file: the GUID its header starts with, in its 8-4-4-4-12 form (the
# fields little-endian as EFI_GUID stores them).
file_guid() {
  local b
  read -r -a b < <(od -An -tx1 -N16 "$1" | tr 'a-f' 'A-F' | xargs)
  echo "${b[3]}${b[2]}${b[1]}${b[0]}-${b[5]}${b[4]}-${b[7]}${b[6]}-${b[8]}${b[9]}-${b[10]}${b[11]}${b[12]}${b[13]}${b[14]}${b[15]}"
}

installed_tools_on_flash_image() {
  local data=/usr/share/$PACKAGE/x64
  local BRIDGE_FILE_GUID PROVIDER_FILE_GUID
  BRIDGE_FILE_GUID=$(file_guid "$data/LegacyRegion2Bridge.ffs")
  PROVIDER_FILE_GUID=$(file_guid "$data/QemuLegacyRegion.ffs")
  firmware_image list "$FLASH_IMAGE" >"$work/stock.txt" || return
  grep -qi "$BRIDGE_FILE_GUID" "$work/stock.txt" && fail "the stock image already holds the driver"
  firmware_image insert --image "$FLASH_IMAGE" --out "$work/ovmf.fd" \
    "$data/QemuLegacyRegion.ffs" "$data/LegacyRegion2Bridge.ffs" || return
  firmware_image list "$work/ovmf.fd" >"$work/edited.txt" || return
  grep -qi "$BRIDGE_FILE_GUID" "$work/edited.txt" || fail "firmware_image list does not show the driver's file"
  grep -qi "$PROVIDER_FILE_GUID" "$work/edited.txt" || fail "firmware_image list does not show the provider's file"
  firmware_image extract --image "$work/ovmf.fd" --out "$work/bridge.efi" --pe "$BRIDGE_FILE_GUID" || return
  cmp "$work/bridge.efi" "$data/LegacyRegion2Bridge.efi" || fail "the extracted image is not the installed one"
  image_check --image "$work/bridge.efi" --map "$data/LegacyRegion2Bridge.map" --subsystem 11 \
    --entry DriverEntry --record ProducedLegacyRegion2 --slots Decode,Lock,BootLock,UnLock,GetInfo \
    --read-only EFI_LEGACY_REGION2_PROTOCOL_GUID --read-only EFI_LEGACY_REGION_PROTOCOL_GUID || return
  firmware_image extract --image "$work/ovmf.fd" --out "$work/provider.efi" --pe "$PROVIDER_FILE_GUID" || return
  cmp "$work/provider.efi" "$data/QemuLegacyRegion.efi" || fail "the extracted provider is not the installed one"
  image_check --image "$work/provider.efi" --map "$data/QemuLegacyRegion.map" --subsystem 11 \
    --entry QemuLegacyRegionEntry --record PamLegacyRegion --slots Decode,Lock,BootLock,UnLock || return
  if command -v image_proof >/dev/null; then
    image_proof --image "$work/bridge.efi" --map "$data/LegacyRegion2Bridge.map" || return
  fi
}

remove_package() {
  local left
  dpkg -r "$PACKAGE" >/dev/null || return
  left=$(while read -r path; do [ -f "$path" ] && echo "$path"; done <"$work/files")
  [ -z "$left" ] || fail "left after dpkg -r: $left"
  # Without conffiles dpkg -r may already have forgotten the package.
  if dpkg-query -W "$PACKAGE" >/dev/null 2>&1; then dpkg --purge "$PACKAGE" >/dev/null || return; fi
  installed=no
  dpkg-query -W "$PACKAGE" >/dev/null 2>&1 && fail "dpkg still knows $PACKAGE after --purge"
  # Shared folders (/usr/bin, /usr/share/man/man1) stay; the package's own must be gone.
  left=$(while read -r path; do
           if [ -d "$path" ]; then
             case $path in "/usr/share/$PACKAGE" | "/usr/share/$PACKAGE"/* | "/usr/share/doc/$PACKAGE") echo "$path" ;; esac
           elif [ -e "$path" ]; then echo "$path"; fi
         done <"$work/files")
  [ -z "$left" ] || fail "left after dpkg --purge: $left"
  echo "removed and purged: nothing of $PACKAGE left"
}

# A copy left installed by an earlier run that stopped half-way.
dpkg-query -W "$PACKAGE" >/dev/null 2>&1 && dpkg --purge "$PACKAGE" >/dev/null

timed "package: build and cpack" build_package
timed "package: lintian" run_lintian
timed "package: dpkg -i" install_package
timed "package: installed tools and manual pages" installed_tools_and_pages
timed "package: installed tools on $FLASH_IMAGE" installed_tools_on_flash_image
timed "package: dpkg -r, --purge" remove_package
print_timings
