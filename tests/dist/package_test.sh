#!/usr/bin/env bash
# Builds the Debian package of a build with CPack and checks it: its files,
# its control fields and Depends (from the shared libraries), a stripped
# program without RPATH that runs, lintian where it is installed, and an
# install and a removal with dpkg in a throwaway root that leave nothing.
# Usage: package_test.sh BUILD_DIR VERSION hooks|nohooks
set -euo pipefail
build="$1" version="$2"
for tool in cpack dpkg-deb dpkg-shlibdeps file readelf; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (dpkg-dev, file, binutils)"; exit 77; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/mirrovel-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/out/mirrovel_*.deb)"
[ "$(basename "$deb")" = "mirrovel_${version}_$(dpkg --print-architecture).deb" ] || fail "package name $deb"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/files"
for f in /usr/bin/mirrovel /usr/share/mirrovel/mirrovel-help.html /usr/share/man/man1/mirrovel.1.gz \
    /usr/share/applications/mirrovel.desktop /usr/share/icons/hicolor/48x48/apps/mirrovel.png \
    /usr/share/icons/hicolor/256x256/apps/mirrovel.png /usr/share/icons/hicolor/scalable/apps/mirrovel.svg \
    /usr/lib/systemd/user/mirrovel@.service /usr/lib/systemd/user/mirrovel@.timer \
    /usr/share/doc/mirrovel/copyright /usr/share/doc/mirrovel/changelog.gz \
    /usr/share/doc/mirrovel/MIRROVEL.INI.example; do
  grep -qxF "$f" "$work/files" || { cat "$work/files"; fail "$f is not in the package"; }
done

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = mirrovel ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends="$(field Depends)"
for lib in libc6 libstdc++6 libgcc-s1; do
  [[ "$depends" == *"$lib "* ]] || fail "Depends lacks $lib: $depends"
done
if readelf -d "$build/mirrovel" | grep -q 'libfltk\.so'; then
  [[ "$depends" == *libfltk1.3* ]] || fail "Depends lacks FLTK: $depends"
fi

dpkg-deb -x "$deb" "$work/x"
exe="$work/x/usr/bin/mirrovel"
file -L "$exe" | grep -q ', stripped' || fail "the program is not stripped: $(file -L "$exe")"
! readelf -d "$exe" | grep -qE 'RPATH|RUNPATH' || fail "the program has an RPATH"
[ "$("$exe" --version)" = "Mirrovel $version" ] || fail "the packaged program's --version"

if command -v lintian >/dev/null; then
  # Tags at the levels of error and warning fail the package.
  lintian --fail-on error,warning --suppress-tags "${MIRROVEL_LINTIAN_SUPPRESS:-}" "$deb" > "$work/lintian" 2>&1 ||
    { cat "$work/lintian"; fail "lintian"; }
  cat "$work/lintian"
fi

# dpkg into an empty root of its own: installs, lists its files, removes
# them all (dependencies are the host's matter here).
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: > "$root/var/lib/dpkg/status"
opts=(--root="$root" --force-depends --force-not-root --log=/dev/null)
dpkg "${opts[@]}" -i "$deb" > "$work/dpkg" 2>&1 || { cat "$work/dpkg"; fail "dpkg -i"; }
[ -x "$root/usr/bin/mirrovel" ] || fail "dpkg did not install the program"
dpkg "${opts[@]}" --purge mirrovel > "$work/dpkg" 2>&1 || { cat "$work/dpkg"; fail "dpkg --purge"; }
left="$(cd "$root" && find . -mindepth 1 ! -path './var/lib/dpkg*' ! -path './var/lib' ! -path './var' | sort)"
[ -z "$left" ] || fail "the removal left $left"
echo "package $deb: $depends"
