#!/usr/bin/env bash
# Runs the fuzz targets of a build configured with -DLR2_FUZZ=ON (and built with --target
# fuzzers) over their seeds: the small hand-made ones beside this script and, taken at run time,
# the build's images, firmware files and volumes, Debian's OVMF flash images and QEMU's option
# ROMs. Each target runs on its own core, all at once.
#
#   tests/fuzz/run_fuzzers.sh --build-dir DIR [--images-dir DIR] [--runs N | --minutes M] [TARGET...]
#
# --build-dir   the fuzz build (its tests/fuzz/ holds the targets); the corpora, logs and crash
#               files go to DIR/fuzz-runs/
# --images-dir  the build that makes the images taken as seeds, whose efi/ holds them (default:
#               the default build folder, $BUILD_DIR or build/ at the top of the checkout)
# --runs N      the regression pass: N executions of each target after its seeds (default 20000;
#               a tenth of that for the slow ones: firmware_image, firmware_file, efi_compression
#               and pe_image)
# --minutes M   a longer run: M minutes of each target; what it finds stays in the corpus for the
#               next run
# Exits non-zero, naming the class, when a class of seeds it takes at run time comes up empty
# (the build's images, its firmware files and volumes, the system's flash images, the ROMs), and
# non-zero if a target crashes, leaks, trips a sanitizer or breaks one of its properties;
# the input that did it is DIR/fuzz-runs/crashes/TARGET-*. Prints each target's executions per
# second and the coverage it reached.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=""
IMAGES=""
RUNS=20000
MINUTES=""
TARGETS=()
ALL_TARGETS=(pe_image firmware_file firmware_image option_rom efi_compression compressed_sections check_options fit
             memory_map)

usage() {
  echo "usage: $0 --build-dir DIR [--images-dir DIR] [--runs N | --minutes M] [TARGET...]" >&2
  echo "targets: ${ALL_TARGETS[*]}" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || usage; BUILD=$2; shift 2 ;;
    --images-dir) [ $# -ge 2 ] || usage; IMAGES=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] || usage; RUNS=$2; shift 2 ;;
    --minutes) [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] && [ "$2" -gt 0 ] || usage; MINUTES=$2; shift 2 ;;
    -*) usage ;;
    *) [[ " ${ALL_TARGETS[*]} " == *" $1 "* ]] || usage; TARGETS+=("$1"); shift ;;
  esac
done
[ -n "$BUILD" ] || usage
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL_TARGETS[@]}")
IMAGES=${IMAGES:-${BUILD_DIR:-$(cd "$HERE/../.." && pwd)/build}}
WORK=$BUILD/fuzz-runs
mkdir -p "$WORK/crashes" "$WORK/logs"

# The seeds taken at run time, as links, by class; an empty class stops the run, since the pass
# would otherwise quietly fuzz without the inputs that matter most.
require() {
  local class=$1
  shift
  [ $# -gt 0 ] && return 0
  echo "$0: no seeds of class '$class' (looked in: $WHERE)" >&2
  exit 1
}
gather() {
  local target=$1 dir=$WORK/seeds/$1 file
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  for file in "$@"; do
    [ -f "$file" ] && ln -sf "$(readlink -f "$file")" "$dir/$(echo "$file" | tr / _)"
  done
  return 0
}
shopt -s nullglob
EFI=("$IMAGES"/efi/*.efi "$IMAGES"/efi/ia32/*.efi)
PACKAGES=("$IMAGES"/efi/*.ffs "$IMAGES"/efi/*.fv "$IMAGES"/efi/*.depex
          "$IMAGES"/efi/ia32/*.ffs "$IMAGES"/efi/ia32/*.fv "$IMAGES"/efi/ia32/*.depex)
FLASH=()
for file in /usr/share/OVMF/OVMF_CODE_4M.fd /usr/share/OVMF/OVMF_CODE.fd /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd; do
  [ -f "$file" ] && FLASH+=("$file")
done
ROMS=(/usr/share/qemu/*.rom /usr/lib/ipxe/qemu/*.rom /usr/share/seabios/vgabios*.bin /usr/share/qemu/vgabios*.bin)
BUILT="$IMAGES/efi/ (build it: cmake --build $IMAGES --target every-test)"
SYSTEM_FLASH="/usr/share/OVMF (Debian packages ovmf, ovmf-ia32)"
SYSTEM_ROMS="/usr/share/qemu, /usr/lib/ipxe/qemu, /usr/share/seabios (Debian packages ipxe-qemu, seabios)"
for target in "${TARGETS[@]}"; do
  case "$target" in
    pe_image) WHERE=$BUILT; require "the build's images" "${EFI[@]}" ;;
    firmware_file) WHERE=$BUILT; require "the build's firmware files and volumes" "${PACKAGES[@]}" ;;
    firmware_image)
      WHERE=$BUILT; require "the build's firmware files and volumes" "${PACKAGES[@]}"
      WHERE=$SYSTEM_FLASH; require "the system's flash images" "${FLASH[@]}" ;;
    option_rom) WHERE=$SYSTEM_ROMS; require "the ROMs" "${ROMS[@]}" ;;
  esac
done
gather pe_image "${EFI[@]}"
gather firmware_file "${PACKAGES[@]}" /usr/share/OVMF/OVMF_CODE.fd
gather firmware_image "${PACKAGES[@]}" "${FLASH[@]}"
gather option_rom "${ROMS[@]}"
# The compression targets have seeds of their own: a whole image compressed twice per run would
# slow the pass tenfold for no new paths.
gather efi_compression
gather compressed_sections
gather check_options
gather fit
gather memory_map
shopt -u nullglob


run() {
  local target=$1 fuzzer=$BUILD/tests/fuzz/${1}_fuzzer
  local corpus=$WORK/corpus/$target
  mkdir -p "$corpus" "$HERE/seeds/$target"
  # libFuzzer cuts inputs at 1 MiB unless told otherwise: the flash images are larger.
  local max_len=()
  case "$target" in firmware_file|firmware_image) max_len=(-max_len=$((4 << 20))) ;; esac
  # The slow targets get a tenth of the regression pass's runs, which still covers every seed: a
  # mutated flash image or volume is walked through its compressed sections (megabytes of LZMA),
  # every EFI compression input is compressed in both widths, and every PE input has each
  # operation decoded along all its paths.
  local limit=(-runs="$RUNS")
  case "$target" in
    firmware_image|firmware_file|efi_compression|pe_image) limit=(-runs=$(((RUNS + 9) / 10))) ;;
  esac
  [ -n "$MINUTES" ] && limit=(-max_total_time=$((MINUTES * 60)))
  local start=$SECONDS status=0
  # The first folder takes what the run finds; the seed folders are only read.
  "$fuzzer" "${limit[@]}" ${max_len[@]+"${max_len[@]}"} -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$WORK/crashes/$target-" \
    "$corpus" "$HERE/seeds/$target" "$WORK/seeds/$target" >"$WORK/logs/$target.log" 2>&1 || status=$?
  echo $((SECONDS - start)) >"$WORK/logs/$target.seconds"
  return "$status"
}

declare -A PIDS
for target in "${TARGETS[@]}"; do
  [ -x "$BUILD/tests/fuzz/${target}_fuzzer" ] || { echo "$0: no $BUILD/tests/fuzz/${target}_fuzzer (build --target fuzzers)" >&2; exit 1; }
  run "$target" &
  PIDS[$target]=$!
done

failed=0
for target in "${TARGETS[@]}"; do
  if wait "${PIDS[$target]}"; then status=ok; else status=FAILED; failed=1; fi
  log=$WORK/logs/$target.log
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  [ -n "$done_line" ] || done_line=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  seconds=$(cat "$WORK/logs/$target.seconds" 2>/dev/null || echo 0)
  # libFuzzer's own rate is 0 for a run under a second: this one counts the seed loading too.
  rate=$([ -n "$execs" ] && echo $((execs / (seconds > 0 ? seconds : 1))) || echo "?")
  printf '%-15s %-6s %10s runs in %5s s, %7s exec/s  cov %5s  ft %6s\n' "$target" "$status" "${execs:-?}" \
    "$seconds" "$rate" "${cov:-?}" "${ft:-?}"
  if [ "$status" = FAILED ]; then
    grep -E 'ERROR|SUMMARY|property broken|runtime error' "$log" | head -5 >&2 || true
    echo "  log: $log" >&2
  fi
done
exit "$failed"
