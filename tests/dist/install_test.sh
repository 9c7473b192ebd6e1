#!/usr/bin/env bash
# Installs a build into a temporary DESTDIR with prefix /usr and checks what
# a user gets: every file in its place, the installed program's version, a
# sync of two small trees, the help page found beside the installation, a
# valid desktop entry and the systemd units.
# Usage: install_test.sh BUILD_DIR VERSION hooks|nohooks
set -euo pipefail
build="$1" version="$2" hooks="$3"
command -v desktop-file-validate >/dev/null || { echo "desktop-file-validate is missing (desktop-file-utils)"; exit 77; }
work="$(mktemp -d "${TMPDIR:-/tmp}/mirrovel-install.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

dest="$work/root"
DESTDIR="$dest" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install"; }
for f in usr/bin/mirrovel usr/share/mirrovel/mirrovel-help.html usr/share/applications/mirrovel.desktop \
    usr/share/man/man1/mirrovel.1.gz usr/share/doc/mirrovel/MIRROVEL.INI.example \
    usr/share/doc/mirrovel/copyright usr/share/doc/mirrovel/changelog.gz \
    usr/share/icons/hicolor/scalable/apps/mirrovel.svg \
    usr/lib/systemd/user/mirrovel@.service usr/lib/systemd/user/mirrovel@.timer; do
  [ -f "$dest/$f" ] || fail "$f is not installed"
done
for size in 16 24 32 48 64 128 256; do
  icon="$dest/usr/share/icons/hicolor/${size}x${size}/apps/mirrovel.png"
  [ "$(identify -format '%wx%h' "$icon")" = "${size}x${size}" ] || fail "$icon is not ${size}x${size}"
done
[ -x "$dest/usr/bin/mirrovel" ] || fail "the program is not executable"
gzip -t "$dest/usr/share/man/man1/mirrovel.1.gz" || fail "the man page is not gzip"
exe="$dest/usr/bin/mirrovel"

# The version is the project's.
[ "$("$exe" --version)" = "Mirrovel $version" ] || fail "--version says '$("$exe" --version)'"

# A sync of two small trees, each with a file of its own.
export MIRROVEL_HOME="$work/home" MIRROVEL_UI=headless
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$MIRROVEL_HOME" "$work/left/sub" "$work/right"
echo left > "$work/left/sub/l.txt"
echo right > "$work/right/r.txt"
printf '[default]\n%s=%s, S\n' "$work/left" "$work/right" > "$MIRROVEL_HOME/MIRROVEL.INI"
"$exe" > "$work/out" 2>&1 || { cat "$work/out"; fail "the sync ended with code $?"; }
[ "$(cat "$work/right/sub/l.txt")" = left ] || fail "left's file did not reach the right"
[ "$(cat "$work/left/r.txt")" = right ] || fail "right's file did not reach the left"

if [ "$hooks" = hooks ]; then
  # Help, pressed in the headless status window, names the installed page.
  MIRROVEL_HEADLESS_SCRIPT=help@1 "$exe" > "$work/out" 2>&1 || { cat "$work/out"; fail "the help run"; }
  grep -qxF "Help: $dest/usr/share/mirrovel/mirrovel-help.html" "$work/out" || { cat "$work/out"; fail "help page"; }
else
  # Without the test hooks their switches are not even in the program, and
  # setting them changes nothing.
  for v in MIRROVEL_FAULTS MIRROVEL_POWERCUT MIRROVEL_KILLAT MIRROVEL_STOPAT MIRROVEL_HEADLESS_SCRIPT \
      MIRROVEL_SCREEN_DUMP; do
    ! grep -qa "$v" "$exe" || fail "$v is in the program"
  done
  echo again > "$work/left/new.txt"
  MIRROVEL_FAULTS=write:1:0 MIRROVEL_KILLAT=1 MIRROVEL_HEADLESS_SCRIPT=abort@1:yes "$exe" > "$work/out" 2>&1 ||
    { cat "$work/out"; fail "a run with the test switches set ended with code $?"; }
  [ -f "$work/right/new.txt" ] || fail "a run with the test switches set did not copy"
fi

# The desktop entry and the units.
desktop-file-validate "$dest/usr/share/applications/mirrovel.desktop" || fail "desktop entry"
grep -qx "StartupWMClass=mirrovel" "$dest/usr/share/applications/mirrovel.desktop" || fail "StartupWMClass"
service="$dest/usr/lib/systemd/user/mirrovel@.service"
for line in "Type=oneshot" "Environment=MIRROVEL_UI=headless" "ExecStart=/usr/bin/mirrovel -- %I"; do
  grep -qxF "$line" "$service" || fail "the service lacks $line"
done
grep -qx "OnCalendar=hourly" "$dest/usr/lib/systemd/user/mirrovel@.timer" || fail "the timer is not hourly"
if command -v systemd-analyze >/dev/null; then
  # The service's program must exist where it says, so it is verified with
  # the installed tree's program at that place.
  mkdir -p "$work/units"
  sed "s|/usr/bin/mirrovel|$exe|" "$service" > "$work/units/mirrovel@.service"
  cp "$dest/usr/lib/systemd/user/mirrovel@.timer" "$work/units/"
  # It only warns of a key or value it does not know: any word fails.
  (cd "$work/units" && systemd-analyze verify --man=no mirrovel@default.service mirrovel@default.timer) \
    > "$work/verify" 2>&1 && [ ! -s "$work/verify" ] || { cat "$work/verify"; fail "systemd-analyze verify"; }
fi
echo "installed and ran from $dest"
