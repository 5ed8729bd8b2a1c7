#!/usr/bin/env bash
# Drives vireo-boot's bash completion as bash does (COMP_WORDS, COMP_CWORD)
# for a table of command lines and compares the offered words.
#
#   completion_test.sh COMPLETION-SCRIPT
set -uo pipefail
export LC_ALL=C
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The files of a bench folder, and a vireo-boot whose `ports` lists two
# ports (the real one would list this machine's).
mkdir -p bin firmware
touch app-v5.fw OLD.FW font.bmp flash.hex eeprom.bin preview.png notes.txt firmware/app-v6.fw boards.jsonl line3.csv
cat >bin/vireo-boot <<'SH'
#!/bin/sh
[ "$1" = ports ] || exit 2
printf 'COM1    /dev/ttyS0\nCOM100  /dev/ttyUSB0  FT232R USB UART\n'
SH
chmod +x bin/vireo-boot
boot=$work/bin/vireo-boot

# shellcheck source=/dev/null
source "$script"
complete -p vireo-boot >/dev/null || { echo "FAIL: no completion registered for vireo-boot"; exit 1; }

failures=0
# check LINE EXPECTED: LINE is the command line up to the cursor (a trailing
# blank: the cursor on a new word); EXPECTED the words offered, sorted.
check() {
  local line=$1 expected=$2
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$boot
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _vireo_boot
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
  if [[ $got == "$expected" ]]; then
    echo "ok   '$line' -> $got"
  else
    echo "FAIL '$line': offered '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
}

check "vireo-boot " "db font-preview fonts inspect pack ports records unpack upgrade verify"
check "vireo-boot db " "init sync"
check "vireo-boot upgrade app-v5.fw --serial-" "--serial-counter --serial-file --serial-first --serial-last --serial-reuse"
check "vireo-boot fonts font.bmp --d" "--db"
check "vireo-boot f" "font-preview fonts"
check "vireo-boot --" "--help --help-all --version"
check "vireo-boot upgrade " "OLD.FW app-v5.fw bin firmware"
check "vireo-boot upgrade firmware/" "firmware/app-v6.fw"
check "vireo-boot upgrade app-v5.fw " ""
check "vireo-boot upgrade app-v5.fw --p" "--port --programmer --public-key"
check "vireo-boot upgrade app-v5.fw --port " "COM1 COM100"
check "vireo-boot upgrade app-v5.fw --port COM1" "COM1 COM100"
check "vireo-boot upgrade --port COM1 --port COM10" "COM100"
check "vireo-boot fonts font.bmp --programmer " "lira17 rs485"
check "vireo-boot fonts font.bmp --programmer l" "lira17"
check "vireo-boot fonts --port COM1 " "bin firmware font.bmp"
check "vireo-boot fonts font.bmp --speed " "115200 9600"
check "vireo-boot upgrade app-v5.fw --watch --trigger " "answer enter plug"
check "vireo-boot upgrade app-v5.fw --w" "--watch"
check "vireo-boot fonts font.bmp --watch --se" "--serve"
check "vireo-boot upgrade app-v5.fw --watch --serve " ""
check "vireo-boot upgrade app-v5.fw --watch --sh" "--shift-start"
check "vireo-boot fonts font.bmp --watch --shift-start " ""
check "vireo-boot fonts font.bmp --line-time-check " "auto off on"
check "vireo-boot upgrade app-v5.fw --l" "--line-time-check --log"
check "vireo-boot inspect --" "--help --json"
check "vireo-boot upgrade app-v5.fw --port COM1 --operator " ""
check "vireo-boot font-preview font.bmp -o " "bin firmware preview.png"
check "vireo-boot pack -o new.fw --flash " "bin eeprom.bin firmware flash.hex"
check "vireo-boot pack --device-id " ""
check "vireo-boot unpack app-v5.fw -o " "bin firmware"
check "vireo-boot ports --" "--help --json"
check "vireo-boot verify --" "--help --public-key --signature"
check "vireo-boot upgrade app-v5.fw --r" "--require-signature"
check "vireo-boot records " "bin boards.jsonl firmware line3.csv"
check "vireo-boot records boards.jsonl l" "line3.csv"
check "vireo-boot records boards.jsonl --outcome " "failed interrupted passed"
check "vireo-boot records boards.jsonl --failure port_" "port_lost port_open"
check "vireo-boot records --s" "--serial --since --station --summary"
check "vireo-boot records --since 2026-12-16 " "bin boards.jsonl firmware line3.csv"

if ((failures > 0)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "all completion cases passed"
