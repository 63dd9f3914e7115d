#!/bin/bash
# check_completion.sh SCRIPT [COMMAND...]: the bash completion of firmware_image offers, for a
# table of command lines, exactly the words it should; with COMMAND (the built tool), every
# option its usage shows is offered somewhere.
set -u
script=$1
shift
command=("$@")
# shellcheck source=/dev/null
source "$script" || { echo "FAIL: $script does not load"; exit 1; }
failed=0

# complete LINE: the words offered for the last word of LINE (empty when LINE ends in a space).
complete_line() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _firmware_image 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -sd ' '
}

while IFS='|' read -r line want; do
  got=$(complete_line "$line")
  [ "$got" = "$want" ] || { echo "FAIL: '$line' offers '$got', not '$want'"; failed=1; }
done <<'CASES'
firmware_image |--help --version extract insert list remove replace
firmware_image re|remove replace
firmware_image list --|--json
firmware_image insert --|--image --out --volume
firmware_image replace --image in.fd --|--image --out --volume
firmware_image remove --image in.fd --out out.fd --v|--volume
firmware_image extract --|--image --out --pe
firmware_image insert --volume |
CASES

if [ ${#command[@]} -gt 0 ]; then
  offered=$(for line in "firmware_image " "firmware_image list --" "firmware_image insert --" \
                        "firmware_image extract --"; do complete_line "$line"; done | tr ' ' '\n' | sort -u)
  for option in $("${command[@]}" --help 2>&1 | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -qx -- "$option" <<<"$offered" || { echo "FAIL: the usage shows $option, the completion does not offer it"; failed=1; }
  done
fi
[ "$failed" -eq 0 ] && echo "firmware_image completion as expected"
exit "$failed"
