#!/usr/bin/env bash
# Builds the Debian package of a finished build (cpack), checks it with
# lintian (no error may remain; the warnings are printed), unpacks it into a
# scratch root with dpkg -x and checks that every file is where it belongs:
# the programs, the manual pages, the bash completion (loaded by
# bash-completion's own loader from there), the desktop entry and icon, and
# the copyright, the changelog and the example settings file.
#
#   scripts/test-package.sh [BUILD_DIR]      (default build/release)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(find "$work/out" -maxdepth 1 -name '*.deb' | head -n1)
[[ -n $deb ]] || { echo "test-package: cpack made no .deb"; cat "$work/cpack.log"; exit 1; }
echo "package: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

# lintian: errors fail the check; warnings and the rest are shown.
status=0
lintian --allow-root --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || status=$?
sed 's/^/  lintian: /' "$work/lintian.txt"
[[ $status == 0 ]] || fail "lintian found errors (exit status $status)"
echo "lintian: $(grep -c '^E:' "$work/lintian.txt" || true) errors, $(grep -c '^W:' "$work/lintian.txt" || true) warnings"

# The control fields.
control=$(dpkg-deb -f "$deb")
for field in Package Version Section Priority Maintainer Depends Description; do
  grep -q "^$field: ." <<<"$control" || fail "control: no $field"
done
grep -q '^Section: electronics$' <<<"$control" || fail "control: section is not electronics"
# The libraries' packages come from the programs (dpkg-shlibdeps).
for dep in libc6 libstdc++6 libudev1 libqt6widgets6; do
  grep '^Depends:' <<<"$control" | grep -q "$dep" || fail "control: Depends lacks $dep"
done
# A long description: more than the summary line.
[[ $(dpkg-deb -f "$deb" Description | wc -l) -ge 3 ]] || fail "control: no long description"

# The files, where they belong.
dpkg -x "$deb" "$work/root"
r=$work/root
for program in VireoBootLoader vireo-boot vireo-devsim; do
  [[ -x $r/usr/bin/$program ]] || fail "/usr/bin/$program missing"
  page=$r/usr/share/man/man1/$program.1.gz
  [[ -s $page ]] || { fail "manual page $program(1) missing"; continue; }
  gzip -t "$page" || fail "$program(1) is not gzip"
  LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^NAME" || fail "$program(1) does not render"
done
for file in usr/share/applications/vireo-boot-loader.desktop \
  usr/share/icons/hicolor/32x32/apps/vireo-boot-loader.png \
  usr/share/bash-completion/completions/vireo-boot \
  usr/share/doc/vireo-boot-loader/copyright \
  usr/share/doc/vireo-boot-loader/changelog.gz \
  usr/share/doc/vireo-boot-loader/VireoBootLoader.ini.example; do
  [[ -s $r/$file ]] || fail "/$file missing"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$r/usr/share/applications/vireo-boot-loader.desktop" || fail "desktop entry not valid"
fi
# The installed programs run from there and know their version.
version=$(dpkg-deb -f "$deb" Version)
[[ $("$r/usr/bin/vireo-boot" --version) == "vireo-boot $version" ]] || fail "vireo-boot --version"
[[ $("$r/usr/bin/vireo-devsim" --version) == "vireo-devsim $version" ]] || fail "vireo-devsim --version"
# The example settings file: every setting commented out, each section as
# the programs read it.
example=$r/usr/share/doc/vireo-boot-loader/VireoBootLoader.ini.example
grep -qx '\[Settings\]' "$example" && grep -qx '\[Ports\]' "$example" && grep -qx ';FormCaption=.*' "$example" ||
  fail "the example settings file lacks its sections"
# bash-completion's loader finds the completion where the package put it.
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
  loaded=$(XDG_DATA_DIRS=$r/usr/share bash --norc -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion vireo-boot && complete -p vireo-boot' 2>&1) || true
  grep -q -- '-F _vireo_boot vireo-boot' <<<"$loaded" || fail "bash-completion does not load vireo-boot's completion: $loaded"
fi

if ((failures > 0)); then
  echo "$failures package check(s) failed"
  exit 1
fi
echo "package checks passed"
