#!/usr/bin/env bash
# Builds Mirrovel and runs it on two sample trees: a first sync, then a
# two-way run after both trees were edited.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DMIRROVEL_TESTS=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target mirrovel >/dev/null
exe="$root/build/mirrovel"

demo="$(mktemp -d "${TMPDIR:-/tmp}/mirrovel-demo.XXXXXX")"
export MIRROVEL_HOME="$demo/home" MIRROVEL_UI=headless
mkdir -p "$MIRROVEL_HOME"
cp -r "$root/sample/left" "$demo/left"
cat > "$MIRROVEL_HOME/MIRROVEL.INI" <<INI
[General]
KeepDeleted=30
AlwaysWriteLog=1

[default]
$demo/left=$demo/right, S
INI

show() { (cd "$demo" && find left right -path '*/!MIRROVE.*' -prune -o -type f -print | sort | paste -sd' '); }
echo "== First run: the right tree does not exist yet"
"$exe"; echo "exit code $?"
show

echo
echo "== Edits: notes.txt changed on the left, todo.txt added on the right,"
echo "   photos/old.jpg deleted on the left, report.txt changed on both sides"
sleep 1.1
: > "$MIRROVEL_HOME/MIRROVEL.LOG"
echo "a new line" >> "$demo/left/notes.txt"
echo "buy milk" > "$demo/right/todo.txt"
rm "$demo/left/photos/old.jpg"
echo "left's version" > "$demo/left/docs/report.txt"
sleep 2.1
echo "right's version, written later" > "$demo/right/docs/report.txt"
echo
echo "== What the second run will do (mirrovel --dry-run changes nothing):"
"$exe" --dry-run | sed "s|$demo/||g"
echo
echo "== Second run"
"$exe"; echo "exit code $?"
show
echo
echo "== What the run did (global log):"
sed "s|$demo/||g" "$MIRROVEL_HOME/MIRROVEL.LOG"
echo
echo "== Third run: nothing left to do"
: > "$MIRROVEL_HOME/MIRROVEL.LOG"
"$exe"; echo "exit code $?"
echo "report lines: $(wc -l < "$MIRROVEL_HOME/MIRROVEL.LOG" 2>/dev/null || echo 0)"
echo "demo trees are in $demo"
