#!/usr/bin/env bash
# Signs an EFI image with Authenticode and verifies the result.
#
#   sign_efi_image.sh KEY CERT IN OUT [TAMPERED]
#
# KEY may be encrypted; its passphrase comes from the environment variable
# EFI_SIGNING_PASSPHRASE and never appears on a command line or on disk: the decrypted key only
# passes through a pipe. With TAMPERED, also writes a copy of OUT with one code byte changed
# after signing, which must no longer verify.
set -euo pipefail
key=$1 cert=$2 in=$3 out=$4 tampered=${5:-}

# Debian's ovmf package ships a test-only key whose passphrase it documents; only that key gets
# that passphrase by default.
if [ -z "${EFI_SIGNING_PASSPHRASE+set}" ] && [ "$key" = /usr/share/ovmf/PkKek-1-snakeoil.key ]; then
  export EFI_SIGNING_PASSPHRASE=snakeoil
fi
export EFI_SIGNING_PASSPHRASE=${EFI_SIGNING_PASSPHRASE:-}

rm -f "$out" "$out.partial"
sbsign --key <(openssl pkey -in "$key" -passin env:EFI_SIGNING_PASSPHRASE) --cert "$cert" \
  --output "$out.partial" "$in" >/dev/null
sbverify --cert "$cert" "$out.partial" >/dev/null
mv "$out.partial" "$out"

if [ -n "$tampered" ]; then
  # The first byte of the first section's data (just past the 0x400 bytes of headers).
  offset=$((0x400))
  byte=$(od -An -tu1 -j "$offset" -N1 "$out" | tr -d ' ')
  cp "$out" "$tampered.partial"
  printf "\\$(printf '%03o' $(( byte ^ 0xFF )))" | dd of="$tampered.partial" bs=1 seek="$offset" conv=notrunc status=none
  if sbverify --cert "$cert" "$tampered.partial" >/dev/null 2>&1; then
    echo "sign_efi_image.sh: the tampered copy of $out still verifies" >&2
    exit 1
  fi
  mv "$tampered.partial" "$tampered"
fi
