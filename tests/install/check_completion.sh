#!/bin/bash
# check_completion.sh TOOL SCRIPT [COMMAND...]: the bash completion of TOOL (SCRIPT) offers, for a
# table of command lines, exactly the words it should, with the words split at "=" as bash's
# COMP_WORDBREAKS does and without. With COMMAND (the built tool, behind a cross build's emulator)
# it also checks that every option the tool's usage shows is offered somewhere, and the rows that
# run the tool: firmware_image's volumes and GUIDs come from `firmware_image list --json`.
# The rows that read real files run only when these name them:
#   LR2_COMPLETION_FLASH  a flash image, for firmware_image (its text listing gives the words due)
#   LR2_COMPLETION_MAP    the x64 driver's linker map, for image_check's symbols
set -u
export LC_ALL=C
tool=$1 script=$2
shift 2
command=("$@")
flash=${LR2_COMPLETION_FLASH:-}
map=${LR2_COMPLETION_MAP:-}
# The rows run in a folder of their own; paths given relative to here keep working.
absolute() { if [[ $1 == /* || $1 != */* ]]; then printf '%s' "$1"; else printf '%s' "$PWD/$1"; fi; }
[ ${#command[@]} -gt 0 ] && command[-1]=$(absolute "${command[-1]}")
[ -n "$flash" ] && flash=$(absolute "$flash")
[ -n "$map" ] && map=$(absolute "$map")

# shellcheck source=/dev/null
source "$script" || { echo "FAIL: $script does not load"; exit 1; }
function=$(complete -p "$tool" 2>/dev/null | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
[ -n "$function" ] || { echo "FAIL: $script registers no completion for $tool"; exit 1; }

tmp=$(mktemp -d -p "${TEST_TMPDIR:-/tmp}" completion.XXXXXX) || exit 1
trap 'rm -rf "$tmp"' EXIT
# The files the rows complete: one of each kind, a folder, and a small linker map whose static
# symbol and mangled names (one with a "$") the symbol rows read.
mkdir "$tmp/files" "$tmp/files/dir" "$tmp/bin"
cd "$tmp/files" || exit 1
touch a.efi a.fd a.ffs
cat >a.map <<'MAP'
 LegacyRegion2Bridge.unchecked

 Preferred load address is 0000000140000000

  Address         Publics by Value              Rva+Base               Lib:Object

 0001:000000f0       DriverEntry                00000001400010f0     driver_entry.cpp.obj
 0002:00000000       ?Produced@@3UPROTOCOL@@B   0000000140002000     service.cpp.obj
 0003:00000010       ??$Table@H@@3HA            0000000140003010     service.cpp.obj

 entry point at         0001:000000f0

 Static symbols

 0001:00000000       ?Decode@?A0x65A5E1BA@@YA_KXZ 0000000140001000     service.cpp.obj
MAP

# The first word of the rows that run the tool: the tool, or in a cross build a script of the
# same name that runs it behind the emulator.
run=
if [ ${#command[@]} -eq 1 ]; then
  run=${command[0]}
elif [ ${#command[@]} -gt 1 ]; then
  run=$tmp/bin/$tool
  { echo '#!/bin/bash'; printf 'exec'; printf ' %q' "${command[@]}"; echo ' "$@"'; } >"$run"
  chmod +x "$run"
fi

# The words due from the flash image, read from the tool's text listing: its volumes' offset paths
# and FvNames, its files' GUIDs but the pad files'.
volumes='' guids='' guid1=''
if [ "$tool" = firmware_image ] && [ -n "$run" ] && [ -n "$flash" ]; then
  listing=$("$run" list "$flash") || { echo "FAIL: $tool list $flash fails"; exit 1; }
  volumes=$(sed -n 's/^ *volume .*/ & /p' <<<"$listing" | grep -o ' \(path\|fv_name\)=[^ ]*' | cut -d= -f2 | sort -u)
  guids=$(sed -n 's/^ *file guid=\([^ ]*\) .*/\1/p' <<<"$listing" | grep -vx 'FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF' | sort -u)
  guid1=$(head -n 1 <<<"$guids")
  if [ -z "$volumes" ] || [ -z "$guids" ]; then echo "FAIL: no volume or no file in the listing of $flash"; exit 1; fi
fi

# complete LINE SPLIT: the words offered for the last word of LINE (empty when LINE ends in a
# space), sorted. SPLIT=1 splits the words at "=" as bash does by default; else a word
# --opt=VALUE stays whole, and each word offered for it must begin with "--opt=", shown without.
complete_line() {
  local line=$1 head='' reply
  [ "$2" -eq 1 ] && line=${line//=/ = }
  read -r -a COMP_WORDS <<<"$line"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  [[ ${COMP_WORDS[COMP_CWORD]} == --*=* ]] && head=${COMP_WORDS[COMP_CWORD]%%=*}=
  COMPREPLY=()
  "$function" 2>/dev/null
  for reply in "${COMPREPLY[@]}"; do
    if [[ $reply == "$head"* ]]; then printf '%s\n' "${reply#"$head"}"; else printf '!%s\n' "$reply"; fi
  done | sed '/^$/d' | sort | paste -sd ' '
}

# due LINE WANT: WANT with @VOLUMES@ and @GUIDS@ made the words of the listing that begin with
# what the last word of LINE has typed (its value, for --opt=VALUE); @GUIDS@ less those LINE names.
due() {
  local typed=${1##* } words=''
  [[ $typed == --*=* ]] && typed=${typed#*=}
  case $2 in
    @VOLUMES@) words=$volumes ;;
    @GUIDS@) words=$(for guid in $guids; do [[ " $1 " == *" $guid "* ]] || echo "$guid"; done) ;;
    *) printf '%s' "$2"; return ;;
  esac
  for word in $words; do [[ $word == "$typed"* ]] && echo "$word"; done | sort | paste -sd ' '
}

# The rows: LINE|WORDS, the files above in the current folder. @TOOL@ is the built tool, @FLASH@
# and @MAP@ the files given, @GUID1@ the first file GUID of the flash image.
case $tool in
  firmware_image)
    probes=("firmware_image " "firmware_image list --" "firmware_image find --" "firmware_image insert --" "firmware_image replace --"
            "firmware_image remove --" "firmware_image extract --")
    cases=$(cat <<'CASES'
firmware_image |--help --version extract find help insert list remove replace
firmware_image re|remove replace
firmware_image find |a.efi a.fd a.ffs a.map dir
firmware_image find a.fd |0FC9013A-0568-4BA9-9B7E-C9C390A6609B 70101EAF-0085-440C-B356-8EE36FEF24F0
firmware_image find a.fd 0F|0FC9013A-0568-4BA9-9B7E-C9C390A6609B
firmware_image find a.fd 0F --|--json
firmware_image find a.fd 0F |--json
firmware_image help |
firmware_image --help |
firmware_image list |a.efi a.fd a.ffs a.map dir
firmware_image list --|--json
firmware_image list a.fd |--json
firmware_image list --json a.|a.efi a.fd a.ffs a.map
firmware_image list a.fd --json |
firmware_image insert --|--image --out --volume
firmware_image insert |a.ffs dir
firmware_image replace --image in.fd --|--out --volume
firmware_image replace --out=out.fd --image=in.fd --|--volume
firmware_image remove --image in.fd --out out.fd --v|--volume
firmware_image remove --image |a.efi a.fd a.ffs a.map dir
firmware_image insert --image=a.f|a.fd a.ffs
firmware_image extract --out |a.efi a.fd a.ffs a.map dir
firmware_image insert --out=|a.efi a.fd a.ffs a.map dir
firmware_image insert -- --out=a|
firmware_image insert --out= |a.ffs dir
firmware_image extract --|--image --out --pe --volume
firmware_image extract --pe --|--image --out --volume
firmware_image insert --volume |
firmware_image remove --out out.fd --volume=|
firmware_image remove --out out.fd |
firmware_image insert -- -|
firmware_image insert -- |a.ffs dir
@TOOL@ remove --image a.map --out out.fd |
@TOOL@ extract --image=missing.fd --out x --volume |
@TOOL@ insert --image @FLASH@ --volume |@VOLUMES@
@TOOL@ extract --image=@FLASH@ --out x --volume=0x0/|@VOLUMES@
@TOOL@ remove --out out.fd --image @FLASH@ |@GUIDS@
@TOOL@ extract --volume 0x0 --image=@FLASH@ --out x |@GUIDS@
@TOOL@ remove --image @FLASH@ --out out.fd @GUID1@ |@GUIDS@
@TOOL@ extract --image @FLASH@ --out x @GUID1@ |--pe --volume
CASES
) ;;
  make_firmware_file)
    probes=("make_firmware_file --")
    cases=$(cat <<'CASES'
make_firmware_file |--compress --depex --file-guid --help --image --name --out-dir --version
make_firmware_file --image a.efi --|--compress --depex --file-guid --name --out-dir --version
make_firmware_file --version 1.0 --name Bridge --|--compress --depex --file-guid --image --out-dir
make_firmware_file --image |a.efi dir
make_firmware_file --image=|a.efi dir
make_firmware_file --image a.efi --out-dir=d|dir
make_firmware_file --depex |legacy-region true
make_firmware_file --compress=e|efi efi-wide
make_firmware_file --compress |efi efi-wide lzma none
make_firmware_file --name |
make_firmware_file --version |
make_firmware_file --file-guid |
CASES
) ;;
  image_check)
    probes=("image_check --")
    cases=$(cat <<'CASES'
image_check |--budget --entry --help --image --machine --map --read-only --record --report --slots --subsystem --unsigned --version
image_check --image a.efi --|--budget --entry --machine --map --read-only --record --report --slots --subsystem --unsigned
image_check --read-only X --budget a=1 --report --|--budget --entry --image --machine --map --read-only --record --slots --subsystem --unsigned
image_check --image |a.efi dir
image_check --unsigned=|a.efi dir
image_check --map |a.map dir
image_check --machine |ia32 x64
image_check --subsystem=1|10 11 12
image_check --slots |
image_check --budget |
image_check --entry |
image_check --map missing.map --record |
image_check --image a.efi --map a.map --entry |??$Table@H@@3HA DriverEntry Produced
image_check --map=a.map --read-only ?|??$Table@H@@3HA
image_check --map=a.map --read-only Pro|Produced
image_check --map a.map --record ?D|
image_check --map=@MAP@ --entry Dri|DriverEntry
image_check --map @MAP@ --record Pro|ProducedLegacyRegion2
image_check --map @MAP@ --read-only EFI_|EFI_LEGACY_REGION2_PROTOCOL_GUID EFI_LEGACY_REGION_PROTOCOL_GUID
image_check --map @MAP@ --entry ?D|
CASES
) ;;
  image_proof)
    probes=("image_proof --")
    cases=$(cat <<'CASES'
image_proof |--help --image --map --report --timeout-ms --version
image_proof --report --|--image --map --timeout-ms
image_proof --image |a.efi dir
image_proof --map=|a.map dir
image_proof --timeout-ms |
image_proof --image a.efi --map a.map --timeout-ms 10 --report |
CASES
) ;;
  *) echo "FAIL: no rows for $tool"; exit 1 ;;
esac

failed=0 checked=0 no_tool=0 no_flash=0 no_map=0
while IFS='|' read -r line want; do
  if [[ $line == *@FLASH@* || $line == *@GUID1@* ]] && [ -z "$volumes" ]; then no_flash=$((no_flash + 1)); continue; fi
  if [[ $line == *@MAP@* ]] && [ -z "$map" ]; then no_map=$((no_map + 1)); continue; fi
  if [[ $line == *@TOOL@* ]] && [ -z "$run" ]; then no_tool=$((no_tool + 1)); continue; fi
  line=${line//@TOOL@/$run}
  line=${line//@FLASH@/$flash}
  line=${line//@MAP@/$map}
  line=${line//@GUID1@/$guid1}
  want=$(due "$line" "$want")
  for split in 0 1; do
    got=$(complete_line "$line" "$split" </dev/null)
    how=''
    [ "$split" -eq 1 ] && how=' (split at =)'
    [ "$got" = "$want" ] || { echo "FAIL: '$line'$how offers '$got', not '$want'"; failed=1; }
  done
  checked=$((checked + 1))
done <<<"$cases"
[ "$no_tool" -eq 0 ] || echo "skipped $no_tool rows that run the tool: no built tool given"
[ "$no_flash" -eq 0 ] || echo "skipped $no_flash rows of a flash image: none given (LR2_COMPLETION_FLASH), or no built tool"
[ "$no_map" -eq 0 ] || echo "skipped $no_map rows of a linker map: none given (LR2_COMPLETION_MAP)"

# Every option of the usage lines ("usage: ..." and the indented lines under it) is offered.
if [ ${#command[@]} -gt 0 ]; then
  usage=$("${command[@]}" --help 2>&1 | awk '/^usage: /{u = 1; print; next} u && /^[ \t]/{print; next} {u = 0}')
  [ -n "$usage" ] || { echo "FAIL: $tool --help shows no usage lines"; failed=1; }
  offered=$(for line in "${probes[@]}"; do complete_line "$line" 0 </dev/null; done | tr ' ' '\n' | sort -u)
  while read -r option; do
    grep -qx -- "$option" <<<"$offered" || { echo "FAIL: the usage shows $option, the completion does not offer it"; failed=1; }
  done < <(grep -o -- '--[a-z][a-z-]*' <<<"$usage" | sort -u)
fi
[ "$failed" -eq 0 ] && echo "$tool completion as expected in $checked command lines"
exit "$failed"
