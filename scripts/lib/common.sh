# Shared by the project's scripts: package set-up and the build directory.
# shellcheck shell=bash
# Its variables are for the scripts that source it.
# shellcheck disable=SC2034

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
# Warnings are errors only where asked (.ci/run asks): a user's run shows them and goes on. Every
# configure of the scripts passes it, so a build folder configured under CI and reused by hand
# follows the run at hand.
LR2_WERROR=${LR2_WERROR:-OFF}

# Debian packages, by what needs them.
# libclang-rt-14-dev: the sanitizer and libFuzzer runtimes of clang. dpkg-dev: Debian's hardening
# flags, which configure adds to every Release build type (dpkg-buildflags), and the packages'
# library dependencies (dpkg-shlibdeps): without it a build makes other bytes than with it.
PACKAGES_BUILD=(cmake make g++ clang lld llvm libclang-rt-14-dev libgtest-dev sbsigntool openssl pkg-config
                liblzma-dev libcapstone-dev libz3-dev libunicorn-dev scdoc man-db dpkg-dev)
# python3: the test ROMs and the screen check of the firmware runs.
PACKAGES_FIRMWARE=(qemu-system-x86 ovmf ovmf-ia32 u-boot-qemu ipxe-qemu seabios python3)
# strace: the trace that shows the tools-only builds use nothing of the test platform. lintian:
# the check of the Debian packages. uefitool-cli: UEFIExtract, the outside reader of edited images.
PACKAGES_TEST=(strace lintian uefitool-cli)
# What the tools-only build hides from configure (cmake/Dependencies.cmake names them).
TEST_PLATFORM=(EfiToolchain Capstone Z3 Unicorn Sbsigntool Qemu Ovmf OvmfIa32 UBoot OptionRoms UefiExtract)

# missing_packages PACKAGE...: those of the named packages that are not installed, one a line.
missing_packages() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || echo "$pkg"
  done
}

# Installs whichever of the named packages are missing: with apt-get when running as root,
# otherwise by printing the exact command to run and stopping.
ensure_packages() {
  local missing=()
  mapfile -t missing < <(missing_packages "$@")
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
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLR2_WERROR="$LR2_WERROR" "${configure[@]}" >/dev/null ||
    return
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

# tools_only_build DIR [CMAKE_ARGS...]: the host tools and the tests that need nothing of the test
# platform, in DIR, from nothing, configured with CMAKE_ARGS and every part of the test platform
# hidden; the trace of each step is DIR/trace.configure and DIR/trace.build.
tools_only_build() {
  local dir=$1 hide=() name
  shift
  for name in "${TEST_PLATFORM[@]}"; do hide+=("-DCMAKE_DISABLE_FIND_PACKAGE_$name=ON"); done
  rm -rf "$dir"
  mkdir -p "$dir"
  traced "$dir/trace.configure" cmake -S "$ROOT" -B "$dir" -DLR2_WERROR="$LR2_WERROR" "$@" "${hide[@]}" \
    >"$dir/configure.log" || { cat "$dir/configure.log"; return 1; }
  grep '^-- Left out' "$dir/configure.log" || true
  traced "$dir/trace.build" cmake --build "$dir" -j "$(nproc)"
}

# timed LABEL COMMAND...: runs the command, noting how long it took, and stops the script if it
# fails; print_timings lists them, under TIMINGS_HEADING. (A function run this way must return
# its own failures: set -e does not reach inside it.)
TIMINGS=()
TIMINGS_HEADING="time taken"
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
  echo "=== $TIMINGS_HEADING"
  for line in "${TIMINGS[@]}"; do echo "$line"; done
}

# skipped WHAT: says, on one line, that a part was left out of this run and why; under
# scripts/test.sh (LR2_SKIPPED_LOG) also noted for its closing list.
skipped() {
  echo "skipped: $*"
  if [ -n "${LR2_SKIPPED_LOG:-}" ]; then echo "$*" >>"$LR2_SKIPPED_LOG"; fi
}
