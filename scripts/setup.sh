#!/usr/bin/env bash
# Installs the Debian packages of the given lists that are missing, each list
# a file scripts/packages-NAME.txt:
#   build     the command line and the simulated device (scripts/demo.sh)
#   tests     the window, the tests, man pages, completion, the Debian package
#   windows   the Windows build and its tests under wine
#
#   scripts/setup.sh [NAME...]     (no name: every list)
#
# Quiet when everything is already there.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

lists=("$@")
[[ ${#lists[@]} -eq 0 ]] && lists=(build tests windows)

missing=()
for list in "${lists[@]}"; do
  file=$here/packages-$list.txt
  [[ -f $file ]] || { echo "setup.sh: no package list $file" >&2; exit 2; }
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done <"$file"
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
echo "Installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
