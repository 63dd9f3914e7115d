# Shared by the project's scripts: package set-up and the build directory.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

# Debian packages, by what needs them.
# libclang-rt-14-dev: the sanitizer and libFuzzer runtimes of clang.
PACKAGES_BUILD=(cmake make g++ clang lld llvm libclang-rt-14-dev libgtest-dev sbsigntool openssl pkg-config
                liblzma-dev libcapstone-dev libz3-dev libunicorn-dev scdoc man-db)
# python3: the test ROMs and the screen check of the firmware runs.
PACKAGES_FIRMWARE=(qemu-system-x86 ovmf ovmf-ia32 u-boot-qemu ipxe-qemu seabios python3)
# strace: the trace that shows the tools-only build uses nothing of the test platform.
PACKAGES_TEST=(strace)
# What the tools-only build hides from configure (cmake/Dependencies.cmake names them).
TEST_PLATFORM=(EfiToolchain Capstone Z3 Unicorn Sbsigntool Qemu Ovmf OvmfIa32 UBoot OptionRoms)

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

# configure_and_build_in DIR [CMAKE_ARGS...] [-- BUILD_ARGS...]: a build of the sources in DIR,
# RelWithDebInfo unless CMAKE_ARGS say otherwise.
configure_and_build_in() {
  local dir=$1 configure=() build=()
  shift
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do configure+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  build=("$@")
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" >/dev/null || return
  cmake --build "$dir" -j "$(nproc)" "${build[@]}"
}

# configure_and_build [BUILD_ARGS...]: the default build, in $BUILD_DIR.
configure_and_build() { configure_and_build_in "$BUILD_DIR" -- "$@"; }

# traced FILE COMMAND...: runs the command with every file it and its children open or run
# written to FILE.
traced() {
  local file=$1
  shift
  strace -f -qq --seccomp-bpf -e trace=execve,open,openat -o "$file" "$@"
}

# tools_only_build DIR: the host tools and the tests that need nothing of the test platform, in
# DIR, configured with every part of the test platform hidden and built with clang++ in Release;
# the trace of each step is DIR/trace.configure and DIR/trace.build.
tools_only_build() {
  local dir=$1 hide=() name
  for name in "${TEST_PLATFORM[@]}"; do hide+=("-DCMAKE_DISABLE_FIND_PACKAGE_$name=ON"); done
  rm -rf "$dir"
  mkdir -p "$dir"
  traced "$dir/trace.configure" cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
    "${hide[@]}" >"$dir/configure.log" || { cat "$dir/configure.log"; return 1; }
  grep '^-- Left out' "$dir/configure.log" || true
  traced "$dir/trace.build" cmake --build "$dir" -j "$(nproc)"
}

# timed LABEL COMMAND...: runs the command, noting how long it took, and stops the script if it
# fails; print_timings lists them. (A function run this way must return its own failures: set -e
# does not reach inside it.)
TIMINGS=()
timed() {
  local label=$1 start status=0
  shift
  start=$(date +%s)
  echo "=== $label"
  "$@" || status=$?
  TIMINGS+=("$(printf '%5d s  %s' $(($(date +%s) - start)) "$label")")
  if [ "$status" -ne 0 ]; then
    echo "=== $label: FAILED (exit $status)" >&2
    print_timings
    exit "$status"
  fi
}
print_timings() {
  local line
  echo "=== time taken"
  for line in "${TIMINGS[@]}"; do echo "$line"; done
}
