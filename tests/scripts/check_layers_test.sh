#!/usr/bin/env bash
# scripts/check-layers.sh on small fake trees: each case writes a few source
# files, runs the check and compares its exit code, and the FILE:LINE and kind
# of every fault it names, with what the case expects (nothing more, nothing
# less). Kinds: up (an include of a higher layer), os (a system header
# outside the door), stray (no layer).
# Usage: check_layers_test.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
check="$here/scripts/check-layers.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/mirrovel-layers.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0

# check_case NAME EXIT "FILE:LINE:KIND ..." PATH TEXT [PATH TEXT]...
# TEXT is given to printf %b, so \n ends a line.
check_case() {
  local name="$1" want_rc="$2" want_at="$3"
  shift 3
  local tree="$work/$name"
  mkdir -p "$tree/src"
  while [ "$#" -gt 0 ]; do
    mkdir -p "$(dirname "$tree/$1")"
    printf '%b' "$2" > "$tree/$1"
    shift 2
  done
  local out rc=0
  out="$("$check" "$tree" 2>&1)" || rc=$?
  local got_at want
  got_at="$(printf '%s\n' "$out" | sed -n -e 's/^\(src\/[^:]*:[0-9]*\): .*, a higher layer$/\1:up/p' \
    -e 's/^\(src\/[^:]*:[0-9]*\): includes <.*>, an operating-system header .*/\1:os/p' \
    -e 's/^\(src\/[^:]*:[0-9]*\): \(.*names no layer\|not in a layer .*\)$/\1:stray/p' | LC_ALL=C sort | tr '\n' ' ')"
  want="$(printf '%s\n' $want_at | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ')"
  # Every line of the output must be a fault the case expects.
  local lines
  lines="$(printf '%s' "$out" | grep -c . || true)"
  if [ "$rc" != "$want_rc" ] || [ "$got_at" != "$want" ] || [ "$lines" != "$(printf '%s\n' $want_at | grep -c . || true)" ]; then
    echo "FAIL $name: exit $rc (want $want_rc), faults at [$got_at] (want [$want])"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check_case upward_include 1 "src/engine/walk.cpp:3:up" \
  src/engine/walk.cpp '#include "engine/walk.h"\n\n#include "run/pump.h"\n'
check_case downward_includes 0 "" \
  src/engine/walk.cpp '#include "engine/walk.h"\n#include "fileops/fileops.h"\n#include "store/profile.h"\n#include "platform/fs.h"\n#include "base/dialog_controls.h"\n#include "walk_detail.h"\n'
check_case platform_includes_store 1 "src/platform/fs.cpp:2:up" \
  src/store/profile.cpp '#include "store/profile.h"\n#include "platform/fs.h"\n' \
  src/platform/fs.cpp '#include "platform/fs.h"\n#include "store/profile.h"\n'
check_case base_includes_platform 1 "src/base/ids.h:2:up" \
  src/base/ids.h '#pragma once\n#include "platform/fs.h"\n'
check_case spaced_directive 1 "src/log/log.cpp:1:up src/log/log.cpp:2:up" \
  src/log/log.cpp '#  include "state/state_file.h"\n\t#\tinclude "engine/walk.h"\n'
check_case relative_climb 1 "src/state/snapshot.cpp:1:up" \
  src/state/snapshot.cpp '#include "../engine/walk.h"\n#include "../platform/fs.h"\n'
check_case os_header_in_engine 1 "src/engine/tree_copy.cpp:4:os" \
  src/engine/tree_copy.cpp '#include "engine/tree_copy.h"\n\n#include <cstdio>\n#include <unistd.h>\n#include <string.h>\n#include <vector>\n'
check_case os_headers_in_platform 0 "" \
  src/platform/fs.cpp '#include <fcntl.h>\n#include <sys/stat.h>\n#include <linux/openat2.h>\n#include <csignal>\n#include <FL/Fl.H>\n' \
  src/testing/powercut.cpp '#include <unistd.h>\n#include <sys/xattr.h>\n#include "platform/fs.h"\n'
check_case system_headers_above 1 "src/ui/status_dialog.cpp:1:os src/run/pump.cpp:2:os src/run/pair_lock.cpp:1:os src/log/log.cpp:1:os src/main.cpp:2:os src/engine/conflict.cpp:2:os src/fileops/fileops.cpp:1:os" \
  src/ui/status_dialog.cpp '#include <FL/Fl.H>\n#include "log/log.h"\n' \
  src/engine/conflict.cpp '#include <cstring>\n#include <cerrno>\n' \
  src/fileops/fileops.cpp '#include <errno.h>\n' \
  src/run/pump.cpp '#include <cstdlib>\n#include <csignal>\n' \
  src/run/pair_lock.cpp '#include <sys/file.h>\n' \
  src/log/log.cpp '#include <strings.h>\n' \
  src/main.cpp '#include "run/mirrovel_main.h"\n#include <dlfcn.h>\n'
check_case main_on_top 0 "" \
  src/main.cpp '#include "run/mirrovel_main.h"\n#include "ui/about.h"\n#include <cstdio>\n'
check_case comments_name_headers 0 "" \
  src/engine/walk.cpp '// #include <unistd.h>\n#include <string> // not <unistd.h>\n/* a comment\n#include "run/pump.h"\n#include <dirent.h>\n */ #include "engine/walk.h"\n/**/#include <cstdint>\n'
check_case comment_ends_before_include 1 "src/engine/walk.cpp:2:os" \
  src/engine/walk.cpp '/* one\n two */ #include <dirent.h>\n'
check_case literal_opens_no_comment 1 "src/engine/walk.cpp:3:up" \
  src/engine/walk.cpp '#include <string>\nconst char* kGlob = "*.cpp /* all";\n#include "run/pump.h"\nint n = 1\x27000; // */\n#include <cstdio>\n'
check_case comment_left_open 1 "src/engine/b.cpp:1:up" \
  src/engine/a.cpp '#include <string>\n/* never closed\n' \
  src/engine/b.cpp '#include "run/pump.h"\n'
check_case no_layer 1 "src/misc/helper.cpp:1:stray src/engine/walk.cpp:1:stray" \
  src/misc/helper.cpp '#include <string>\n' \
  src/engine/walk.cpp '#include "support/fixture.h"\n'
mkdir "$work/no_source_tree"
out=0
"$check" "$work/no_source_tree" >/dev/null 2>&1 || out=$?
[ "$out" = 2 ] || { echo "FAIL a root without src/: exit $out (want 2)"; failures=$((failures + 1)); }

# The real tree lists its faults in the same form: FILE:LINE: text.
"$check" "$here" > "$work/real" 2>&1 || true
if grep -v '^src/[^:]*:[0-9][0-9]*: ' "$work/real"; then
  echo "FAIL the check of this tree printed a line that is no fault"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases pass"
