#!/usr/bin/env bash
# check_tools_only_trace.sh TRACE...: fails, listing what it found, when the traces of the
# tools-only build show anything of the test platform opened or run: the firmware and ROM files
# of Debian's ovmf, ovmf-ia32, u-boot-qemu, ipxe-qemu and seabios, QEMU's files, the headers or
# libraries of capstone, z3 and unicorn (or pkg-config asked for them), QEMU itself, the signing
# tools, the EFI linker and objdump, and UEFIExtract. A failed attempt counts as much as a read:
# something still looked for it. (Debian's clang loads the z3 runtime library itself, libz3.so.4:
# what counts is a link against the library, through its development name, or its headers.)
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 TRACE..." >&2; exit 2; }
pattern='"/usr/share/(OVMF|ovmf|qemu|seabios)/|"/usr/lib/(ipxe|u-boot)/|lib(capstone|z3|unicorn)\.(so|a)"|/capstone/|/z3[._a-z]*\.h"|/unicorn/|/cmake/(z3|capstone|unicorn)[^/]*/|qemu-system|"[^"]*/(sbsign|sbverify|lld-link[-0-9]*|llvm-objdump[-0-9]*|UEFIExtract)"|pkg-config.*"(capstone|z3|unicorn)"'
found=$(grep -hoE "$pattern" "$@" | sort | uniq -c | sort -rn || true)
if [ -n "$found" ]; then
  echo "the tools-only build used the test platform:" >&2
  echo "$found" >&2
  exit 1
fi
echo "nothing of the test platform opened or run ($(cat "$@" | wc -l) traced calls)"
