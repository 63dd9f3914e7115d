# Shared by the project's scripts: package set-up and the build directory.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

# Debian packages, by what needs them.
PACKAGES_BUILD=(cmake make g++ clang lld llvm libgtest-dev sbsigntool openssl pkg-config
                liblzma-dev libcapstone-dev libz3-dev libunicorn-dev)
PACKAGES_FIRMWARE=(qemu-system-x86 ovmf ovmf-ia32 u-boot-qemu ipxe-qemu seabios)

# Installs whichever of the named packages are missing: with apt-get when running as root,
# otherwise by printing the exact command to run and stopping.
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with:  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

configure_and_build() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)" "$@"
}
