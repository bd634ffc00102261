#!/usr/bin/env bash
# Installs a finished build into a temporary prefix and packages it, as a release would:
#   check_install.sh BUILD_DIR PACKAGE_NAME VERSION
# Checks the installed files, the man page as man renders it (every name and help text
# of --help in it, no roff warnings), and the Debian package: its file name, contents,
# and a Depends entry for the package of every shared library the executables link.
set -euo pipefail
build=$1 name=$2 version=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/korval-package-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== cmake --install"
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in bin/korval-updater bin/korval-publish share/man/man1/korval-updater.1; do
  [ -f "$tmp/prefix/$f" ] || fail "cmake --install did not install $f"
done
"$tmp/prefix/bin/korval-updater" version | grep -q "KORVAL UPDATER v$version " || fail "installed program is not v$version"
"$tmp/prefix/bin/korval-publish" --help | grep -q '^Usage: korval-publish' || fail "installed korval-publish has no help"

echo "== man -l"
MANWIDTH=100 LC_ALL=C.UTF-8 man --warnings --no-hyphenation --no-justification \
  -l "$tmp/prefix/share/man/man1/korval-updater.1" >"$tmp/man.txt" 2>"$tmp/man.err"
[ ! -s "$tmp/man.err" ] || { cat "$tmp/man.err" >&2; fail "man reports problems with the page"; }
page=$(tr -s ' \n' '  ' <"$tmp/man.txt")
# Every entry of the help texts (flags, commands, arguments and their help) is on the page.
{ "$tmp/prefix/bin/korval-updater" --help; "$tmp/prefix/bin/korval-updater" update --help; } |
  grep -E '^  ' | sed -E 's/^ +//; s/ {2,}/\n/g' | grep -v '^$' | sort -u >"$tmp/help-pieces"
[ "$(wc -l <"$tmp/help-pieces")" -ge 8 ] || fail "too few help entries read from --help"
while IFS= read -r piece; do
  grep -qF -- "$piece" <<<"$page" || fail "man page lacks the help text: $piece"
done <"$tmp/help-pieces"
for section in NAME SYNOPSIS COMMANDS OPTIONS ENVIRONMENT "EXIT STATUS" FILES; do
  grep -q "^$section" "$tmp/man.txt" || fail "man page lacks the section $section"
done

echo "== cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$tmp/pack" >/dev/null)
deb="$tmp/pack/${name}_${version}-1_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { ls "$tmp/pack" >&2; fail "no package $(basename "$deb")"; }
[ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "package version"
dpkg-deb -c "$deb" | awk '{print $6}' >"$tmp/contents"
for f in ./usr/bin/korval-updater ./usr/bin/korval-publish ./usr/share/man/man1/korval-updater.1; do
  grep -qx -- "$f" "$tmp/contents" || fail "package lacks $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
depends_names=$(sed -E 's/ \([^)]*\)//g; s/, /\n/g' <<<"$depends")
dpkg-deb -x "$deb" "$tmp/root"
"$tmp/root/usr/bin/korval-updater" version | grep -q "v$version" || fail "packaged program does not run"
# The package of each library the executables link directly must be among the
# dependencies.
multiarch=$(gcc -print-multiarch)
sonames=$(readelf -d "$tmp/root/usr/bin/korval-updater" "$tmp/root/usr/bin/korval-publish" |
  sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p' | sort -u)
[ -n "$sonames" ] || fail "no shared libraries read from the executables"
for soname in $sonames; do
  pkg=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | head -n1 | cut -d: -f1 || true)
  [ -n "$pkg" ] || fail "no Debian package holds $soname"
  grep -qxF -- "$pkg" <<<"$depends_names" || fail "Depends lacks $pkg (for $soname)"
done
grep -qE '^libcurl4' <<<"$depends_names" || fail "Depends lacks libcurl"
grep -qE '^libssl3' <<<"$depends_names" || fail "Depends lacks OpenSSL (libssl3)"
echo "package $(basename "$deb") checked"
