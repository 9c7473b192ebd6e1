#!/usr/bin/env bash
# Checks the includes of src/ against the layering, lowest layer first:
#
#   base platform testing store log state fileops engine ui run
#
# A file in src/<layer>/ may include its own layer and the layers below it;
# src/main.cpp stands above them all. Three faults are reported, one line each
# as FILE:LINE: WHAT, and make the exit code 1:
#   - an include of a higher layer ("run/pump.h" from src/engine/);
#   - an operating-system or windowing header (<unistd.h>, <sys/...>,
#     <FL/...>, <csignal>, <cerrno>, ...) outside src/platform/ and src/testing/:
#     platform is the one door to the operating system, and the test doubles
#     and fault-injection wrappers of testing must stand where the door does
#     (a simulated power cut drops writes the door made), so they may too;
#   - a file in a directory of src/ that is no layer, or a quoted include
#     of a directory that is no layer (it would dodge the first check).
# An angle-bracket include is taken for the C++ or C standard library only
# when it is one of those below; anything else is the system's.
# Comments are skipped, so a comment may name any header. Preprocessor
# conditions are not evaluated: an include under #if counts.
#
# Usage: check-layers.sh [ROOT]   (ROOT holds src/; by default this checkout)
set -euo pipefail

# The one list of the layers, lowest first.
LAYERS="base platform testing store log state fileops engine ui run"
# Layers that may include operating-system headers.
OS_LAYERS="platform testing"
# Standard headers that are no door to the operating system: the C++ library
# without <csignal> and <cerrno> (signal handlers and the system's error
# numbers are the door's: above it, failures are the door's own errors), and
# the ISO C headers in their .h form without <signal.h> and <errno.h>.
STD_C_HEADERS="assert.h ctype.h fenv.h float.h inttypes.h iso646.h limits.h locale.h math.h setjmp.h
  stdalign.h stdarg.h stdbool.h stddef.h stdint.h stdio.h stdlib.h string.h time.h uchar.h wchar.h wctype.h"
NOT_STD_CXX_HEADERS="csignal cerrno"

root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
[ -d "$root/src" ] || { echo "check-layers.sh: no src/ in $root" >&2; exit 2; }
cd "$root"

# Sorted, so that the report reads the same on every machine.
mapfile -d '' files < <(find src -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.inc' \) -print0 | LC_ALL=C sort -z)
[ "${#files[@]}" -gt 0 ] || exit 0

awk -v layers="$LAYERS" -v os_layers="$OS_LAYERS" -v std_c="$STD_C_HEADERS" -v not_std_cxx="$NOT_STD_CXX_HEADERS" '
BEGIN {
  n = split(layers, list, " ")
  for (i = 1; i <= n; ++i) rank[list[i]] = i
  top = n + 1
  split(os_layers, list, " ")
  for (i in list) os_ok[list[i]] = 1
  split(std_c, list, /[ \n\t]+/)
  for (i in list) if (list[i] != "") std_h[list[i]] = 1
  split(not_std_cxx, list, " ")
  for (i in list) os_cxx[list[i]] = 1
  faults = 0
}
function fault(text) {
  printf "%s:%d: %s\n", FILENAME, FNR, text
  ++faults
}
# The file path with "." and ".." resolved.
function normalize(path,    parts, out, n, i, k) {
  n = split(path, parts, "/")
  k = 0
  for (i = 1; i <= n; ++i) {
    if (parts[i] == "" || parts[i] == ".") continue
    if (parts[i] == "..") { if (k > 0) --k; continue }
    out[++k] = parts[i]
  }
  path = ""
  for (i = 1; i <= k; ++i) path = path (i > 1 ? "/" : "") out[i]
  return path
}
# The line without its comments; a comment that goes on sets in_comment.
# String and character literals are kept whole, so "/*" in one opens nothing.
function strip(line,    out, n, i, j, c, d, at) {
  out = ""
  n = length(line)
  i = 1
  while (i <= n) {
    if (in_comment) {
      at = index(substr(line, i), "*/")
      if (at == 0) return out
      i += at + 1
      in_comment = 0
      out = out " "
      continue
    }
    c = substr(line, i, 1)
    # An apostrophe after a digit or letter separates digits, it opens no literal.
    if (c == "\"" || (c == "\047" && (i == 1 || substr(line, i - 1, 1) !~ /[0-9A-Za-z_]/))) {
      for (j = i + 1; j <= n; ++j) {
        d = substr(line, j, 1)
        if (d == "\\") ++j
        else if (d == c) break
      }
      out = out substr(line, i, j - i + 1)
      i = j + 1
      continue
    }
    if (c == "/" && substr(line, i + 1, 1) == "/") return out
    if (c == "/" && substr(line, i + 1, 1) == "*") {
      in_comment = 1
      i += 2
      continue
    }
    out = out c
    ++i
  }
  return out
}
FNR == 1 {
  in_comment = 0
  dir = FILENAME
  sub(/\/[^\/]*$/, "", dir)
  layer = ""
  own = 0
  if (FILENAME == "src/main.cpp") {
    own = top
  } else if (split(FILENAME, parts, "/") >= 3 && (parts[2] in rank)) {
    layer = parts[2]
    own = rank[layer]
  } else {
    fault("not in a layer of src/ (" layers ")")
  }
}
{
  # Most lines hold no comment and take the short way.
  text = in_comment || index($0, "/") ? strip($0) : $0
  if (text !~ /^[ \t]*#[ \t]*include[ \t]*[<"]/) next
  quoted = text ~ /^[ \t]*#[ \t]*include[ \t]*"/
  name = text
  sub(/^[ \t]*#[ \t]*include[ \t]*[<"]/, "", name)
  if (quoted) closed = sub(/".*/, "", name)
  else closed = sub(/>.*/, "", name)
  if (!closed) next
  if (quoted) {
    # A project header: by the search path from src/, or beside the file.
    target = normalize(name ~ /^\.\.?\// ? dir "/" name : name ~ /\// ? "src/" name : dir "/" name)
    if (split(target, parts, "/") < 3 || parts[1] != "src" || !(parts[2] in rank)) {
      fault("includes \"" name "\", which names no layer")
      next
    }
    to = parts[2]
    if (own != 0 && rank[to] > own)
      fault("includes \"" name "\": " layer " may not include " to ", a higher layer")
    next
  }
  if (layer in os_ok) next
  # <dir/...> and <name.h> belong to the system unless ISO C; bare names to C++.
  if (name ~ /\// || name ~ /\.[A-Za-z]+$/) system_header = !(name in std_h)
  else system_header = name in os_cxx
  if (system_header)
    fault("includes <" name ">, an operating-system header outside src/platform/ and src/testing/")
}
END { exit faults > 0 ? 1 : 0 }
' "${files[@]}"
