#!/usr/bin/env bash
# Boots the test bed disk in QEMU and judges the run from the test application's result log.
#
#   run_boot.sh --disk DIR --work DIR [--platform ovmf|ovmf-secboot|ovmf-ia32|uboot|uboot-ia32]
#               [--machine q35|pc] [--code FLASH.fd] [--expect-fail TEXT] [--device DEVICE]...
#               [--timeout SECONDS] [--show] [--screen] [--screen-device ID] [--png FILE] [--writable]
#
# ovmf is Debian's OVMF (ovmf); ovmf-secboot the same with Secure Boot enforced: the test-only
# key that Debian's ovmf package ships is enrolled as PK, KEK and db, so only images signed with
# it run. ovmf-ia32 is the IA32 build (ovmf-ia32), whose only image needs SMM and a secure
# pflash; its empty variable store leaves Secure Boot off. uboot and uboot-ia32 are U-Boot's
# UEFI layer (u-boot-qemu), x86-64 and 32-bit, which find EFI/BOOT/BOOTX64.EFI or BOOTIA32.EFI
# by their own boot scan; their ResetSystem returns instead of powering off, so a run ends when
# the summary line has been read.
#
# --device adds -device DEVICE to the machine, after the boot disk (repeatable): PCI devices whose
# option ROMs the shadow run copies.
#
# --code boots OVMF from another flash image of the same build (the ovmf platforms), such as one
# with drivers added to its DXE volume.
#
# --screen watches the display while the check application holds the ROM's screen: a screendump
# every 0.2 s until two in a row show the same 80x25 text screen, which is kept; then a key press
# ends the hold. The run passes only when check_screen.py finds the line the application printed
# drawn in that screen with the ROM's glyphs that its report lists, and when a last screendump,
# once the summary is in (the machine pauses instead of powering off), shows the firmware's
# console back in a graphics mode. --screen-device ID takes the screendumps of the display device
# with that QOM id (-device ...,id=ID) rather than QEMU's first console. --png FILE also saves the
# kept screen as a PNG (the demo).
#
# --writable serves the disk writable (QEMU's vvfat writes back into DIR), for a run whose
# application writes a file there.
#
# Passes only when the log's last line reads "N passed, 0 failed" with N the plan the
# application announced, and when every verdict the check application gave ("console verdict: "
# lines of the log) stands on the firmware console (the serial log) in order, each the last line
# that run of the application printed there, and every FAIL line of its reports ("  | FAIL") is
# on the console too, in order. With --expect-fail the run must instead end in its summary with failed
# checks, one of them a FAIL line containing TEXT: for images made to be caught. A CPU exception, a fall-back to the firmware's shell or menu, QEMU
# ending early or the time running out end the run at once and fail it, naming the step the
# application was in. --show prints the whole result log (the demo).
set -uo pipefail

platform=ovmf machine=q35 timeout=180 show=0 disk="" work="" code="" expect_fail="" devices=() screen=0 png="" disk_options=readonly=on, fat=fat:
screen_device=
while [ $# -gt 0 ]; do
  case "$1" in
    --disk) disk=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --platform) platform=$2; shift 2 ;;
    --machine) machine=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --code) code=$2; shift 2 ;;
    --expect-fail) expect_fail=$2; shift 2 ;;
    --device) devices+=(-device "$2"); shift 2 ;;
    --show) show=1; shift ;;
    --screen) screen=1; shift ;;
    --screen-device) screen_device=$2; screen=1; shift 2 ;;
    --writable) disk_options="" fat=fat:rw:; shift ;;
    --png) png=$2; screen=1; shift 2 ;;
    *) echo "run_boot.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -d "$disk" ] && [ -n "$work" ] || { echo "run_boot.sh: --disk DIR and --work DIR are required" >&2; exit 2; }

rm -rf "$work" && mkdir -p "$work"
results=$work/results.log   # the application's debug-port output
serial=$work/serial.log     # the firmware console, exception dumps included

qemu=(qemu-system-x86_64 -machine "$machine" -accel tcg -m 256 -nodefaults -net none -display none -no-reboot
      -chardev "file,id=results,path=$results" -device isa-debugcon,iobase=0x402,chardev=results
      -serial "file:$serial")
case "$platform" in
  ovmf|ovmf-secboot|ovmf-ia32)
    # Code (read-only) and a private copy of the variables on pflash; the Secure Boot and IA32
    # images need SMM and a secure pflash.
    case "$platform" in
      ovmf) stock=OVMF_CODE_4M.fd vars=OVMF_VARS_4M.fd ;;
      ovmf-secboot) stock=OVMF_CODE_4M.secboot.fd vars=OVMF_VARS_4M.snakeoil.fd ;;
      ovmf-ia32) stock=OVMF32_CODE_4M.secboot.fd vars=OVMF32_VARS_4M.fd ;;
    esac
    cp "/usr/share/OVMF/$vars" "$work/vars.fd"
    if [ "$platform" != ovmf ]; then
      qemu[2]="$machine,smm=on"
      qemu+=(-global driver=cfi.pflash01,property=secure,value=on)
    fi
    qemu+=(-drive "if=pflash,format=raw,unit=0,readonly=on,file=${code:-/usr/share/OVMF/$stock}"
           -drive "if=pflash,format=raw,unit=1,file=$work/vars.fd"
           -drive "if=none,id=disk,format=raw,${disk_options}file=$fat$disk"
           -device virtio-blk-pci,drive=disk)
    ;;
  uboot|uboot-ia32)
    # On q35 without default devices U-Boot only finds a virtio disk at PCI address 2.
    rom=/usr/lib/u-boot/qemu-x86_64/u-boot.rom
    [ "$platform" = uboot-ia32 ] && rom=/usr/lib/u-boot/qemu-x86/u-boot.rom
    qemu+=(-bios "$rom"
           -drive "if=none,id=disk,format=raw,readonly=on,file=fat:$disk"
           -device "virtio-blk-pci,drive=disk,addr=0x2")
    ;;
  *) echo "run_boot.sh: unknown platform $platform" >&2; exit 2 ;;
esac
qemu+=("${devices[@]}")
if [ "$screen" = 1 ]; then
  # The monitor on a pair of pipes, and a pause instead of the power-off, for the screendump.
  # Both pipes are held open read-write here, so that no open of them ever waits for QEMU; what
  # the monitor answers is read all along, so that its pipe never fills.
  mkfifo "$work/monitor.in" "$work/monitor.out"
  exec 3<>"$work/monitor.in" 4<>"$work/monitor.out"
  qemu+=(-chardev "pipe,id=monitor,path=$work/monitor" -mon chardev=monitor,mode=readline -action shutdown=pause)
  cat <&4 >"$work/monitor.log" &
  monitor_reader=$!
fi

"${qemu[@]}" </dev/null >"$work/qemu.out" 2>&1 &
qemu_pid=$!
trap 'kill "$qemu_pid" ${monitor_reader:-} 2>/dev/null' EXIT
touch "$results" "$serial"

# screendump FILE [FORMAT]: of the display --screen-device names, or of QEMU's first console.
screendump() { echo "screendump $1${2:+ -f $2}${screen_device:+ $screen_device}" >&3; }
# text_screen FILE: whether FILE is a whole screendump of 80x25 text in 9x16 or 8x16 cells.
text_screen() {
  local header
  header=$(head -c 15 "$1" 2>/dev/null | tr '\n' ' ')
  [[ $header =~ ^P6\ (720|640)\ 400\ 255\  ]] && [ "$(stat -c %s "$1")" -eq $((15 + ${BASH_REMATCH[1]} * 400 * 3)) ]
}
held=0 polls=0

summary_re='^[0-9]+ passed, [0-9]+ failed'
verdict="" started=$SECONDS
while :; do
  if grep -Eq "$summary_re" "$results"; then
    if [ "$screen" = 1 ]; then
      # The monitor runs its commands in order: quit comes after the screendump is written.
      screendump "$work/screen-after.ppm"
      echo quit >&3
      for _ in $(seq 100); do kill -0 "$qemu_pid" 2>/dev/null || break; sleep 0.1; done
      break
    fi
    # The application powers off right after its summary; give it a moment, then end it.
    for _ in $(seq 20); do kill -0 "$qemu_pid" 2>/dev/null || break; sleep 0.1; done
    break
  fi
  if grep -aqE '(X64|IA32) Exception Type' "$serial"; then verdict="a CPU exception"; break; fi
  if line=$(grep -aE -m1 'BdsDxe: failed to (load|start)' "$serial"); then
    verdict="the boot manager refused a boot option: $(tr -d '\r' <<<"$line")"; break
  fi
  if grep -aqE 'Shell> |UEFI Interactive Shell|Press ESC in|Boot Manager Menu|(^|'$'\r'')=> ' "$serial"; then
    verdict="the firmware fell back to its shell or menu"; break
  fi
  # QEMU may power off between the summary check above and this one: look once more.
  if ! kill -0 "$qemu_pid" 2>/dev/null; then
    grep -Eq "$summary_re" "$results" || verdict="QEMU ended before the summary line"
    break
  fi
  if [ $((SECONDS - started)) -ge "$timeout" ]; then verdict="no summary line within ${timeout} s"; break; fi
  if [ "$screen" = 1 ] && [ "$held" = 0 ]; then
    # The last poll, written by now, against the one before it: the same text screen twice is
    # the application's held screen.
    if [ "$polls" -gt 0 ] && text_screen "$work/poll-$polls.ppm"; then
      if [ "$polls" -gt 1 ] && cmp -s "$work/poll-$polls.ppm" "$work/poll-$((polls - 1)).ppm"; then
        cp "$work/poll-$polls.ppm" "$work/screen.ppm"
        [ -n "$png" ] && screendump "$work/screen.png" png
        echo "sendkey spc" >&3
        held=1
      fi
    fi
    rm -f "$work/poll-$((polls - 1)).ppm"
    polls=$((polls + 1))
    screendump "$work/poll-$polls.ppm"
  fi
  sleep 0.2
done
kill "$qemu_pid" 2>/dev/null
wait "$qemu_pid" 2>/dev/null
if [ -n "${monitor_reader:-}" ]; then
  kill "$monitor_reader" 2>/dev/null
  wait "$monitor_reader" 2>/dev/null
fi
rm -f "$work"/poll-*.ppm
elapsed=$((SECONDS - started))

tr -d '\r' <"$results" >"$work/results.txt"
step=$(sed -n 's/^step: //p' "$work/results.txt" | tail -n 1)
plan=$(sed -n 's/^plan \([0-9]*\)$/\1/p' "$work/results.txt" | head -n 1)
summary=$(grep -E "$summary_re" "$work/results.txt" | tail -n 1)

[ "$show" = 1 ] && cat "$work/results.txt"

fail() {
  echo "FAILED on $platform/$machine after ${elapsed} s: $1 (step: ${step:-none reached})"
  echo "--- result log (tail) ---"; tail -n 30 "$work/results.txt"
  echo "--- serial console (tail) ---"; tail -c 3000 "$serial" | tr -d '\r' | sed 's/\x1b\[[0-9;]*[A-Za-z]//g' | tail -n 30
  [ -s "$work/qemu.out" ] && { echo "--- qemu ---"; tail -n 10 "$work/qemu.out"; }
  exit 1
}
[ -n "$verdict" ] && fail "$verdict"
[ -n "$plan" ] || fail "the application announced no plan"
# Each verdict on the console, in order, with nothing after it but the next run's first line.
verdicts=$(sed -n 's/^console verdict: //p' "$work/results.txt")
if [ -n "$verdicts" ]; then
  tr -d '\r' <"$serial" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' >"$work/console.txt"
  problem=$(awk -v verdicts="$verdicts" '
    BEGIN { count = split(verdicts, want, "\n"); next_verdict = 1; after = 0; told = 0 }
    { sub(/[ \t]+$/, "") }
    after && $0 != "" {
      if (index($0, "LegacyRegion2Check ") != 1) {
        print "after \"" want[next_verdict - 1] "\" the console shows \"" $0 "\""
        told = 1
        exit
      }
      after = 0
    }
    next_verdict <= count && $0 == want[next_verdict] { next_verdict++; after = 1 }
    END { if (!told && next_verdict <= count) print "the verdict \"" want[next_verdict] "\" is not on the firmware console" }
  ' "$work/console.txt")
  [ -z "$problem" ] || fail "$problem"
  sed -n 's/^  | \(FAIL .*\)/\1/p' "$work/results.txt" >"$work/report-fail-lines.txt"
  problem=$(awk '
    BEGIN { next_line = 1 }
    FILENAME == ARGV[1] { want[++count] = $0; next }
    next_line <= count && index($0, want[next_line]) == 1 { next_line++ }
    END { if (next_line <= count) print "the report line \"" want[next_line] "\" is not on the firmware console" }
  ' "$work/report-fail-lines.txt" "$work/console.txt")
  [ -z "$problem" ] || fail "$problem"
fi
passed=${summary%% passed*}
failed=$(sed -E 's/.*passed, ([0-9]+) failed.*/\1/' <<<"$summary")
if [ -n "$expect_fail" ]; then
  [ "$failed" != 0 ] || fail "every check passed, but a FAIL line with \"$expect_fail\" was expected"
  grep -F "FAIL" "$work/results.txt" | grep -qF -- "$expect_fail" ||
    fail "$failed checks failed, but none with \"$expect_fail\""
  echo "$platform/$machine: $summary as expected, caught by \"$expect_fail\" in ${elapsed} s"
  exit 0
fi
[ "$failed" = 0 ] || fail "$failed checks failed"
[ "$passed" = "$plan" ] || fail "$passed checks passed where $plan were planned"
if [ "$screen" = 1 ]; then
  [ -s "$work/screen.ppm" ] ||
    fail "no screendump showed the same text screen twice: the application held no ROM screen (QEMU's monitor: $(tail -c 300 "$work/monitor.log" | tr -d '\r'))"
  screen_verdict=$("$(dirname "$0")/check_screen.py" "$work/screen.ppm" "$work/results.txt") || fail "the screen: $screen_verdict"
  echo "$screen_verdict"
  [ -s "$work/screen-after.ppm" ] || fail "QEMU wrote no screendump after the run"
  ! text_screen "$work/screen-after.ppm" ||
    fail "after the run the display still shows the ROM's text screen: the firmware did not get it back"
  if [ -n "$png" ]; then
    [ -s "$work/screen.png" ] || fail "QEMU wrote no PNG screendump"
    mkdir -p "$(dirname "$png")" && cp "$work/screen.png" "$png.tmp" && mv "$png.tmp" "$png"
  fi
fi
echo "$platform/$machine: $summary (plan $plan) in ${elapsed} s"
