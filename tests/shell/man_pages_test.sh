#!/usr/bin/env bash
# The manual pages as man shows them: each renders with no warning from groff
# (all warnings on), and vireo-boot(1) names every command and option that
# the program's own help lists, so that the page keeps up with the program.
#
#   man_pages_test.sh VIREO-BOOT PAGE.1.gz...
set -uo pipefail
export LC_ALL=C.UTF-8 MANWIDTH=80
boot=$1
shift
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for page in "$@"; do
  name=$(basename "$page" .gz)
  [[ -s $page ]] || { fail "$name: missing"; continue; }
  err=$(man --warnings=w -l "$page" 2>&1 >/dev/null)
  [[ -z $err ]] && echo "ok   $name renders without a warning" || fail "$name: groff says: $err"
  text=$(man -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
    grep -q "^$section" <<<"$text" || fail "$name: no $section section"
  done
  if [[ $name == vireo-boot.1 ]]; then
    boot_page=$text
  fi
done

# Every command of `vireo-boot --help` and every option of each command's
# help, in the page.
if [[ -n ${boot_page:-} ]]; then
  commands=$("$boot" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && /^  [a-z]/ { print $1 }')
  [[ -n $commands ]] || fail "vireo-boot --help lists no command"
  words=$(printf '%s\n' $commands; "$boot" --help | grep -o -- '--[a-z][a-z-]*')
  for command in $commands; do
    words+=$'\n'$("$boot" "$command" --help | grep -o -- '--[a-z][a-z-]*')
  done
  missing=()
  for word in $(sort -u <<<"$words"); do
    grep -qF -- "$word" <<<"$boot_page" || missing+=("$word")
  done
  if ((${#missing[@]} > 0)); then
    fail "vireo-boot(1) does not mention: ${missing[*]}"
  else
    echo "ok   vireo-boot(1) mentions every command and option: $(tr '\n' ' ' <<<"$commands")"
  fi
fi

if ((failures > 0)); then
  echo "$failures manual page check(s) failed"
  exit 1
fi
