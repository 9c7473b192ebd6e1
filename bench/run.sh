#!/usr/bin/env bash
# Benchmarks Mirrovel against peer synchronisers and against copy and scan
# floors, on seeded generated trees. Prints one Markdown table on standard
# output (progress goes to standard error) and writes the same as CSV.
#
#   bench/run.sh            full size: 100,000 files in 1,000 directories
#                           (about an hour and a half with every peer, rclone
#                           taking most)
#   bench/run.sh --small    2,000 files in 40 directories, a quick look
#   bench/run.sh --smoke    a tiny size, for the test suite
#   bench/run.sh --huge     adds h1, h2, m1, m2 (1,000,000 and 200,000 files)
#
# Options:
#   --reps N            timed runs per scenario and tool (default 3; smoke 1),
#                       each measurement is preceded by one untimed warm-up run
#                       (none in the cold-cache scenarios)
#   --tools LIST        comma-separated: mirrovel,unison,rclone,rsync,cp,find
#                       (default all; smoke: mirrovel,cp,find). cp brings the
#                       "cp -a + sync" floor of the first-sync scenarios;
#                       cp+sync brings that floor alone, without the slow
#                       rows of cp -a over an existing tree. find brings the
#                       "16 parallel find" reference of g1, g2 and j; find16
#                       brings it alone.
#   --scenarios LIST    comma-separated from a,b,c,d,e,f1,f2,g1,g2,h1,h2,m1,
#                       m2,i1,i2,j (default all but h1,h2,m1,m2)
#   --huge              adds h1,h2,m1,m2 to the scenarios
#   --dir DIR           work directory (default: a new one under $TMPDIR or /tmp)
#   --keep              keep the trees (by default only the CSV and logs stay;
#                       i1 and i2 keep their file-system image, unmounted)
#   --csv FILE          where the CSV goes (default DIR/results.csv)
#   --mirrovel EXE      the executable to measure (default $MIRROVEL_EXE, else
#                       a Release build made in build-bench/)
#   --seed N            seed of the generated trees (default 1)
#   --no-setup          do not try to install the peer tools
#   --tools-only        build the helper tools into DIR/bin and stop
#
# Scenarios (each tool works on its own copy of the same trees):
#   a   first sync of the filled left tree into a missing right one
#   b   a run with nothing changed, after a
#   c   a run after 1 % of the files were edited on the left and 1 % deleted
#       on the right (mutation seeds: seed + 100 left, seed + 200 right)
#   d   one flat directory of 20,000 files, no change
#   e   one flat directory of 100,000 files, no change
#   f1  a chain of 100 nested directories, 3 files each, first sync
#   f2  the same chain, no change
#   g1  b with a cold cache: the page cache is dropped (sync; echo 3 >
#       /proc/sys/vm/drop_caches) before every timed run of every tool, the
#       floors included; needs root, else its rows say so
#   g2  c with a cold cache, the same way
#   h1  first sync of 1,000,000 files in 10,000 directories (--huge)
#   h2  the same, no change (--huge)
#   m1  first sync of 200,000 files in 2,000 directories (--huge)
#   m2  the same, no change (--huge)
#       h and m check the free space first (df) and are skipped with a note
#       when their trees would not fit.
#   i1  a on btrfs (XFS when only mkfs.xfs is there) in a loop-mounted image
#       file, where cp -a reflinks; its floor is cp -a + sync on that file
#       system. Needs root and a loop device, else its rows say so.
#   i2  b on that file system
#   j   b through a FUSE mount (bindfs) of the trees, a stand-in for a
#       network file system; its floor is find through the same mount.
#       Needs bindfs and /dev/fuse, else its rows say so.
# Every mount and loop device the script makes is undone on every way out.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
size=full reps="" tools="" scenarios="a,b,c,d,e,f1,f2,g1,g2,i1,i2,j" work="" keep=0 csv="" seed=1
mirrovel="${MIRROVEL_EXE:-}" setup=1 tools_only=0 huge=0

die() { echo "run.sh: $*" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --small) size=small ;;
    --smoke) size=smoke ;;
    --full) size=full ;;
    --reps) reps="${2:?}"; shift ;;
    --tools) tools="${2:?}"; shift ;;
    --scenarios) scenarios="${2:?}"; shift ;;
    --huge) huge=1 ;;
    --dir) work="${2:?}"; shift ;;
    --keep) keep=1 ;;
    --csv) csv="${2:?}"; shift ;;
    --mirrovel) mirrovel="${2:?}"; shift ;;
    --seed) seed="${2:?}"; shift ;;
    --no-setup) setup=0 ;;
    --tools-only) tools_only=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
  shift
done

levels=3 max_size=8192 deep_depth=100 deep_files=3 change_pct=1
case "$size" in
  full) tree_files=100000 tree_dirs=1000 flat_d=20000 flat_e=100000
        huge_files=1000000 huge_dirs=10000 mid_files=200000 mid_dirs=2000 ;;
  small) tree_files=2000 tree_dirs=40 flat_d=2000 flat_e=10000
         huge_files=20000 huge_dirs=200 mid_files=4000 mid_dirs=40 ;;
  smoke) tree_files=200 tree_dirs=10 flat_d=200 flat_e=1000 deep_depth=20 deep_files=2
         huge_files=500 huge_dirs=20 mid_files=300 mid_dirs=10
         : "${reps:=1}" "${tools:=mirrovel,cp,find}"; setup=0 ;;
esac
: "${reps:=3}" "${tools:=mirrovel,unison,rclone,rsync,cp,find}"
[[ "$reps" =~ ^[1-9][0-9]*$ ]] || die "--reps needs a positive number"
if [ "$huge" -eq 1 ]; then
  for s in h1 h2 m1 m2; do
    [[ ",$scenarios," == *",$s,"* ]] || scenarios+=",$s"
  done
fi

if [ -z "$work" ]; then
  work="$(mktemp -d "${TMPDIR:-/tmp}/mirrovel-bench.XXXXXX")"
else
  mkdir -p "$work"
  work="$(cd "$work" && pwd)"
fi
: "${csv:=$work/results.csv}"
bin="$work/bin" logs="$work/logs"
mkdir -p "$bin" "$logs"
log() { echo "$*" >&2; }

# The helpers are small enough to build on every run, which keeps them in
# step with their source without a build system of their own.
cxx="${CXX:-c++}"
for t in gen_tree runtime; do
  "$cxx" -O2 -std=c++17 -Wall -Wextra -o "$bin/$t" "$root/bench/$t.cpp" || die "cannot build bench/$t.cpp"
done
[ "$tools_only" -eq 1 ] && exit 0

if [ "$setup" -eq 1 ]; then
  "$root/bench/setup.sh" >&2 || log "run.sh: peers could not be installed; missing ones are reported as missing"
fi

if [ -z "$mirrovel" ]; then
  log "building Mirrovel (Release) in build-bench/"
  cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DMIRROVEL_TESTS=OFF -DMIRROVEL_SCREEN=OFF >"$logs/build.log" 2>&1 &&
    cmake --build "$root/build-bench" -j"$(nproc)" --target mirrovel >>"$logs/build.log" 2>&1 ||
    die "Mirrovel did not build, see $logs/build.log"
  mirrovel="$root/build-bench/mirrovel"
fi
[ -x "$mirrovel" ] || die "no Mirrovel executable at $mirrovel"

# ---------------------------------------------------------------- tools
IFS=, read -r -a tool_list <<<"$tools"
IFS=, read -r -a scen_list <<<"$scenarios"
all_tools=(mirrovel unison rclone rsync cp cp+sync find find16)
selected_tools=()
for t in "${all_tools[@]}"; do
  for s in "${tool_list[@]}"; do
    if [ "$s" = "$t" ] || { [ "$s" = cp ] && [ "$t" = cp+sync ]; } || { [ "$s" = find ] && [ "$t" = find16 ]; }; then
      selected_tools+=("$t"); break
    fi
  done
done
for s in "${tool_list[@]}"; do
  case "$s" in mirrovel|unison|rclone|rsync|cp|cp+sync|find|find16) ;; *) die "unknown tool $s" ;; esac
done
for s in "${scen_list[@]}"; do
  case "$s" in a|b|c|d|e|f1|f2|g1|g2|h1|h2|m1|m2|i1|i2|j) ;; *) die "unknown scenario $s" ;; esac
done
wanted() { local x; for x in "${scen_list[@]}"; do [ "$x" = "$1" ] && return 0; done; return 1; }
first_sync() { case "$1" in a|f1|h1|m1|i1) return 0 ;; *) return 1 ;; esac; }
scan_tool() { case "$1" in find|find16) return 0 ;; *) return 1 ;; esac; }
# Whether TOOL has a row in SCENARIO: cp+sync is a floor for first syncs
# only, the parallel find a reference where the scan waits on the device.
takes_part() {
  case "$2" in
    cp+sync) first_sync "$1" ;;
    find16) case "$1" in g1|g2|j) return 0 ;; *) return 1 ;; esac ;;
    *) return 0 ;;
  esac
}

available() {
  case "$1" in
    mirrovel) [ -x "$mirrovel" ] ;;
    unison) command -v unison >/dev/null ;;
    rclone) command -v rclone >/dev/null && rclone help bisync >/dev/null 2>&1 ;;
    rsync) command -v rsync >/dev/null ;;
    cp|cp+sync) command -v cp >/dev/null && command -v sync >/dev/null ;;
    find) find /dev/null -printf '' >/dev/null 2>&1 ;;
    find16) find /dev/null -printf '' >/dev/null 2>&1 && command -v xargs >/dev/null ;;
  esac
}
stateful() { case "$1" in mirrovel|unison|rclone) return 0 ;; *) return 1 ;; esac; }
version_of() {
  case "$1" in
    mirrovel) "$mirrovel" --version 2>&1 | head -n1 ;;
    unison) unison -version 2>&1 | head -n1 ;;
    rclone) rclone version 2>&1 | head -n1 ;;
    rsync) rsync --version 2>&1 | head -n1 ;;
    cp|cp+sync) cp --version 2>&1 | head -n1 ;;
    find) find --version 2>&1 | head -n1 ;;
    find16) echo "$(find --version 2>&1 | head -n1), 16 at a time by xargs -P16" ;;
  esac
}

# Globals of the tool and family at hand: L, R (the two trees), S (the
# tool's private state outside the trees), tool, logf.
init_state() {
  rm -rf "$S"
  mkdir -p "$S"
  case "$tool" in
    mirrovel) mkdir -p "$S/home"; printf '[default]\n%s=%s, S\n' "$L" "$R" >"$S/home/MIRROVEL.INI" ;;
    unison) mkdir -p "$S/unison" ;;
    # bisync needs both roots to exist, so the right one is made empty here,
    # outside the timed region.
    rclone) : >"$S/rclone.conf"; mkdir -p "$S/bisync" "$S/cache" "$R" ;;
  esac
}

# Sets CMD to the tool's command; $1 is "first" for a first sync.
set_cmd() {
  case "$tool" in
    mirrovel) CMD=(env MIRROVEL_HOME="$S/home" MIRROVEL_UI=headless "$mirrovel") ;;
    unison) CMD=(env UNISON="$S/unison" unison "$L" "$R" -batch -auto -times -silent) ;;
    rclone)
      CMD=(env RCLONE_CONFIG="$S/rclone.conf" RCLONE_CACHE_DIR="$S/cache"
           rclone bisync "$L" "$R" --workdir "$S/bisync" -q)
      if [ "$1" = first ]; then CMD+=(--resync); fi ;;
    rsync) CMD=(rsync -a --delete "$L/" "$R/") ;;
    cp) if [ "$1" = first ]; then CMD=(cp -a "${cp_extra[@]}" "$L" "$R"); else CMD=(cp -a "${cp_extra[@]}" "$L/." "$R/"); fi ;;
    cp+sync) CMD=(sh -c 'cp -a "$@" && sync' sh "${cp_extra[@]}" "$L" "$R") ;;
    find) if [ -d "$R" ]; then CMD=(find "$L" "$R" -printf '%s %T@\n'); else CMD=(find "$L" -printf '%s %T@\n'); fi ;;
    # The directories are found first (a walk that needs no stat of a file),
    # then listed with sizes and times 16 directories to a process, 16
    # processes at a time: what a scan that asks the device many questions
    # at once can reach.
    find16) CMD=(sh -c 'find "$@" -type d -print0 | xargs -0 -r -n16 -P16 sh -c '\''exec find "$@" -mindepth 1 -maxdepth 1 -printf "%s %T@\n"'\'' sh' sh "$L" "$R") ;;
  esac
}

raw="$work/raw.txt" status_file="$work/status.txt"
: >"$raw"
: >"$status_file"

# Runs CMD once under the timer; sets WALL, RSS and RC.
run_once() {
  local res="$work/last.txt" out="$logf"
  scan_tool "$tool" && out=/dev/null  # its listing is the work, not a log
  rm -f "$res"
  "$bin/runtime" -o "$res" -l "$out" -- "${CMD[@]}" || true
  read -r WALL RSS RC <"$res" || { WALL=0 RSS=0 RC=127; }
}

# Where the trees of the family at hand live: under the work directory, or
# on a file system mounted for the scenario. The tools' private state stays
# in the work directory, as a user's stays on the local disk.
runroot="$work/run"

# Points the globals at TOOL's own copy of family $fam.
use_tool() {
  tool="$1"
  base="$runroot/${tool/+/}/$fam" L="$base/L" R="$base/R" S="$work/run/${tool/+/}/$fam/S"
  logf="$logs/${tool/+/}-$fam.log"
}

# Dropping the page cache needs root. The sync first leaves no dirty page,
# so the drop leaves nothing cached behind.
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }
can_drop=""
cold_ok() { # tried once
  if [ -z "$can_drop" ]; then
    can_drop=no
    [ "$(id -u)" -eq 0 ] && { drop_caches; } 2>/dev/null && can_drop=yes
  fi
  [ "$can_drop" = yes ]
}

# measure SCENARIO PREP MODE TEMP TOOL...: $reps timed runs of each tool,
# each run after PREP (untimed, followed by sync so that no earlier
# write-back lands in a timed run). TEMP warm: one untimed warm-up run comes
# first; cold: the page cache is dropped right before every timed run, and
# a warm-up would warm nothing. The tools take turns within each round, so
# that a machine that gets busier or quieter during the benchmark shifts
# every tool alike and the ratios hold.
measure() {
  local scen="$1" prep="$2" mode="$3" temp="$4" i t start=0
  shift 4
  local -A fail=()
  [ "$temp" = cold ] && start=1
  for ((i = start; i <= reps; i++)); do
    for t in "$@"; do
      use_tool "$t"
      "$prep"
      sync
      set_cmd "$mode"
      echo "== $scen run $i ($temp): ${CMD[*]}" >>"$logf"
      [ "$temp" = cold ] && drop_caches
      run_once
      [ "$RC" -ne 0 ] && fail[$t]="$RC"
      if [ "$i" -eq 0 ]; then
        log "  [$scen] $tool warm-up: ${WALL}s"
      else
        echo "$scen $tool $WALL $RSS $RC $i" >>"$raw"
        log "  [$scen] $tool run $i/$reps: ${WALL}s, ${RSS} KiB"
      fi
    done
  done
  for t in "$@"; do
    use_tool "$t"
    local equal=-
    if ! scan_tool "$tool"; then
      if diff -r -q -x '!MIRROVE.*' "$L" "$R" >>"$logf" 2>&1; then equal=yes; else equal=no; fi
    fi
    local st=ok
    [ -n "${fail[$t]:-}" ] && st="exit-code-${fail[$t]}"
    echo "$scen $tool $equal $st" >>"$status_file"
  done
}

# A status line is "scenario tool trees-equal status", the status last as
# it may have spaces.
skip_note() { echo "$1 $tool - $2" >>"$status_file"; }
# skip_scenarios NOTE SCENARIO...: a "skipped: NOTE" row for every selected
# tool in each wanted SCENARIO.
skip_scenarios() {
  local note="$1" s t
  shift
  log "  skipped $*: $note"
  for s in "$@"; do
    wanted "$s" || continue
    for t in "${selected_tools[@]}"; do
      if takes_part "$s" "$t"; then echo "$s $t - skipped: $note" >>"$status_file"; fi
    done
  done
}

prep_none() { :; }
# Makes DST a copy of SRC. rsync touches only what differs, which after one
# sync run is a small part of a large tree; without it the copy is made anew.
restore_tree() {
  if command -v rsync >/dev/null; then
    rsync -a --delete "$1/" "$2/"
  else
    rm -rf "$2"
    cp -a "$1" "$2"
  fi
}
prep_first() {
  restore_tree "$src" "$L"
  rm -rf "$R"
  init_state
}
# Through a slow mount, the trees a no-change run starts from are better
# made beside it: both sides as copies of the source, written to the
# directory behind the mount, so that the untimed first run has only to
# find them equal.
prep_beside() {
  local back="$work/fuse-back${base#"$fuse_mnt"}"
  restore_tree "$src" "$back/L"
  restore_tree "$src" "$back/R"
  init_state
}
# How run_family makes the trees of a tool that the first sync did not.
prep_setup=prep_first
prep_change() {
  restore_tree "$base/snap/L" "$L"
  restore_tree "$base/snap/R" "$R"
  rm -rf "$S"
  cp -a "$base/snap/S" "$S"
  # Restored files have new inode numbers, which some tools take for
  # changes: one untimed run lets each tool settle on the restored trees.
  if stateful "$tool"; then set_cmd again; run_once; fi
  "$bin/gen_tree" mutate "$L" --edit "$change_pct" --seed $((seed + 100)) >>"$logf"
  "$bin/gen_tree" mutate "$R" --delete "$change_pct" --seed $((seed + 200)) >>"$logf"
}

# run_family NAME SOURCE FIRST NOCHANGE CHANGE [COLD_NOCHANGE COLD_CHANGE]:
# the scenarios that use one pair of trees (a "-" stands for none), every
# tool on its own copy, in the order first sync, no change, cold no change,
# change, cold change; the cold ones are the same runs on the same trees
# with the page cache dropped.
run_family() {
  fam="$1" src="$2"
  local first="$3" nochange="$4" change="$5" cnochange="${6:--}" cchange="${7:--}" t s
  local present=() rest=() later=() in_first in_later
  for s in "$nochange" "$cnochange" "$change" "$cchange"; do
    { [ "$s" != - ] && wanted "$s"; } || continue
    if { [ "$s" = "$cnochange" ] || [ "$s" = "$cchange" ]; } && ! cold_ok; then
      skip_scenarios "needs root to drop caches" "$s"
      continue
    fi
    later+=("$s")
  done
  for t in "${selected_tools[@]}"; do
    use_tool "$t"
    in_first=0 in_later=0
    if [ "$first" != - ] && wanted "$first" && takes_part "$first" "$t"; then in_first=1; fi
    for s in "${later[@]}"; do
      if takes_part "$s" "$t"; then in_later=1; fi
    done
    [ "$in_first" -eq 1 ] || [ "$in_later" -eq 1 ] || continue
    if ! available "$t"; then
      if [ "$in_first" -eq 1 ]; then skip_note "$first" missing; fi
      for s in "${later[@]}"; do
        if takes_part "$s" "$t"; then skip_note "$s" missing; fi
      done
      continue
    fi
    mkdir -p "$base" "$work/run/${tool/+/}/$fam"
    : >"$logf"
    present+=("$t")
    # cp+sync is a floor for first syncs only.
    if [ "$in_later" -eq 1 ] && [ "$t" != cp+sync ]; then rest+=("$t"); fi
  done
  [ "${#present[@]}" -gt 0 ] || return 0
  local measured_first=0
  if [ "$first" != - ] && wanted "$first"; then
    local firsts=()
    for t in "${present[@]}"; do
      if takes_part "$first" "$t"; then firsts+=("$t"); fi
    done
    measure "$first" prep_first first warm "${firsts[@]}"
    measured_first=1
  fi
  # The tools the first sync did not leave with their trees get them here,
  # untimed.
  for t in "${rest[@]}"; do
    use_tool "$t"
    if [ "$measured_first" -eq 1 ] && takes_part "$first" "$t"; then continue; fi
    "$prep_setup"
    scan_tool "$tool" && continue
    # Trees made whole already leave nothing to a tool without state.
    if [ -d "$R" ] && ! stateful "$tool"; then continue; fi
    set_cmd first
    run_once
    if [ "$RC" -ne 0 ]; then log "  $tool: the untimed first sync of $fam failed (exit $RC)"; fi
  done
  for t in "${rest[@]}"; do
    use_tool "$t"
    if scan_tool "$tool" && [ ! -d "$R" ]; then cp -a "$L" "$R"; fi
  done
  local snapped=0 temp tools_s
  for s in "${later[@]}"; do
    tools_s=()
    for t in "${rest[@]}"; do
      if takes_part "$s" "$t"; then tools_s+=("$t"); fi
    done
    temp=warm
    if [ "$s" = "$cnochange" ] || [ "$s" = "$cchange" ]; then temp=cold; fi
    if [ "$s" = "$change" ] || [ "$s" = "$cchange" ]; then
      if [ "$snapped" -eq 0 ]; then
        for t in "${rest[@]}"; do
          use_tool "$t"
          rm -rf "$base/snap"
          mkdir -p "$base/snap"
          cp -a "$L" "$R" "$S" "$base/snap/"
        done
        snapped=1
      fi
      measure "$s" prep_change again "$temp" "${tools_s[@]}"
    else
      measure "$s" prep_none again "$temp" "${tools_s[@]}"
    fi
  done
  if [ "$keep" -ne 1 ]; then
    for t in "${present[@]}"; do
      use_tool "$t"
      rm -rf "$base" "$work/run/${tool/+/}/$fam"
    done
  fi
}

# What the trees of FILES files in DIRS directories take on disk, in KiB:
# sizes are uniform in 0..max_size, and each file and directory is given a
# block more for rounding and metadata.
tree_kib() { echo $((($1 * (max_size / 2 + 4096) + $2 * 4096) / 1024)); }
# family_kib FILES DIRS SCENARIO...: the source and two trees for each
# selected tool that takes part, a tenth to spare.
family_kib() {
  local one n=0 t s
  one="$(tree_kib "$1" "$2")"
  shift 2
  for t in "${selected_tools[@]}"; do
    for s in "$@"; do
      if wanted "$s" && takes_part "$s" "$t"; then n=$((n + 1)); break; fi
    done
  done
  echo $((one * (1 + 2 * n) * 11 / 10))
}
free_kib() { df -Pk "$1" | awk 'NR == 2 { print $4 }'; }
# fits KIB: whether KIB are free in the work directory; else sets why.
fits() {
  local free
  free="$(free_kib "$work")"
  if [ "$1" -le "$free" ]; then return 0; fi
  why="needs $(($1 / 1024)) MiB free in the work directory but $((free / 1024)) MiB are there"
  return 1
}

# Mounts and loop devices made here; cleanup undoes them on every way out.
fs_img="" fs_dev="" fs_mnt="" fs_kind=btrfs fuse_mnt="" why=""
unmount() {
  umount "$1" 2>/dev/null || fusermount3 -u "$1" 2>/dev/null || fusermount -u "$1" 2>/dev/null ||
    umount -l "$1" 2>/dev/null || log "run.sh: could not unmount $1"
}
cleanup() {
  if [ -n "$fuse_mnt" ]; then unmount "$fuse_mnt"; fuse_mnt=""; fi
  if [ -n "$fs_mnt" ]; then unmount "$fs_mnt"; fs_mnt=""; fi
  if [ -n "$fs_dev" ]; then losetup -d "$fs_dev" 2>/dev/null || log "run.sh: could not detach $fs_dev"; fs_dev=""; fi
  if [ -n "$fs_img" ] && [ "$keep" -ne 1 ]; then rm -f "$fs_img"; fi
  fs_img=""
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Makes a btrfs file system (XFS with reflinks when only mkfs.xfs is there)
# in a sparse image file of KIB, loop-mounts it and checks that cp reflinks
# on it; else sets why and returns 1, leaving cleanup to undo what was made.
mount_reflink_fs() {
  local kib="$1" mkfs
  if [ "$(id -u)" -ne 0 ]; then why="needs root for a loop device"; return 1; fi
  if command -v mkfs.btrfs >/dev/null; then
    fs_kind=btrfs mkfs=(mkfs.btrfs -q -f)
  elif command -v mkfs.xfs >/dev/null; then
    fs_kind=xfs mkfs=(mkfs.xfs -q -f -m reflink=1)
  else
    why="needs mkfs.btrfs or mkfs.xfs (bench/setup.sh installs btrfs-progs)"
    return 1
  fi
  fs_img="$work/reflink.img"
  rm -f "$fs_img"
  if ! truncate -s "${kib}K" "$fs_img"; then why="cannot make the image file"; return 1; fi
  if ! "${mkfs[@]}" "$fs_img" >>"$logs/mount.log" 2>&1; then why="mkfs.$fs_kind failed (see logs/mount.log)"; return 1; fi
  if ! fs_dev="$(losetup --find --show "$fs_img" 2>>"$logs/mount.log")"; then
    fs_dev=""
    why="needs a free loop device (see logs/mount.log)"
    return 1
  fi
  mkdir -p "$work/mnt-reflink"
  if ! mount "$fs_dev" "$work/mnt-reflink" 2>>"$logs/mount.log"; then why="cannot mount the $fs_kind image"; return 1; fi
  fs_mnt="$work/mnt-reflink"
  if ! { echo probe >"$fs_mnt/probe" && cp --reflink=always "$fs_mnt/probe" "$fs_mnt/probe2"; } 2>>"$logs/mount.log"; then
    why="cp cannot reflink on the $fs_kind image"
    return 1
  fi
  rm -f "$fs_mnt/probe" "$fs_mnt/probe2"
}

# Mounts the work directory's fuse-back/ through bindfs at mnt-fuse/; else
# sets why and returns 1.
mount_fuse() {
  if ! command -v bindfs >/dev/null; then why="needs bindfs (bench/setup.sh installs it)"; return 1; fi
  if [ ! -c /dev/fuse ]; then why="needs /dev/fuse"; return 1; fi
  mkdir -p "$work/fuse-back" "$work/mnt-fuse"
  if ! bindfs "$work/fuse-back" "$work/mnt-fuse" >>"$logs/mount.log" 2>&1; then
    why="bindfs could not mount (see logs/mount.log)"
    return 1
  fi
  fuse_mnt="$work/mnt-fuse"
}

# cp -a reflinks by itself from coreutils 9 on; older ones are asked to.
cp_extra=()
cp_major="$(cp --version 2>/dev/null | awk 'NR == 1 { split($NF, v, "."); print v[1] + 0 }')"
gen_tree_of() { # NAME FILES DIRS [PARENT]: the seeded tree PARENT/NAME
  local parent="${4:-$work/src}"
  log "generating $2 files in $3 directories"
  rm -rf "${parent:?}/$1"
  mkdir -p "$parent"
  "$bin/gen_tree" tree "$parent/$1" --files "$2" --dirs "$3" --levels "$levels" \
    --max-size "$max_size" --seed "$seed" >&2
}

log "work directory: $work"
started=$SECONDS
mkdir -p "$work/src"
if wanted a || wanted b || wanted c || wanted g1 || wanted g2; then
  gen_tree_of tree "$tree_files" "$tree_dirs"
  run_family tree "$work/src/tree" a b c g1 g2
fi
if wanted d; then
  rm -rf "$work/src/flat-d"
  "$bin/gen_tree" flat "$work/src/flat-d" --files "$flat_d" --max-size "$max_size" --seed "$seed" >&2
  run_family flat-d "$work/src/flat-d" - d -
fi
if wanted e; then
  rm -rf "$work/src/flat-e"
  "$bin/gen_tree" flat "$work/src/flat-e" --files "$flat_e" --max-size "$max_size" --seed "$seed" >&2
  run_family flat-e "$work/src/flat-e" - e -
fi
if wanted f1 || wanted f2; then
  rm -rf "$work/src/deep"
  "$bin/gen_tree" chain "$work/src/deep" --depth "$deep_depth" --files "$deep_files" \
    --max-size "$max_size" --seed "$seed" >&2
  run_family deep "$work/src/deep" f1 f2 -
fi
# The large trees go as soon as they are done with, and are checked
# against the free space first.
if wanted m1 || wanted m2; then
  if fits "$(family_kib "$mid_files" "$mid_dirs" m1 m2)"; then
    gen_tree_of mid "$mid_files" "$mid_dirs"
    run_family mid "$work/src/mid" m1 m2 -
    [ "$keep" -eq 1 ] || rm -rf "$work/src/mid"
  else
    skip_scenarios "$why" m1 m2
  fi
fi
if wanted h1 || wanted h2; then
  if fits "$(family_kib "$huge_files" "$huge_dirs" h1 h2)"; then
    gen_tree_of huge "$huge_files" "$huge_dirs"
    run_family huge "$work/src/huge" h1 h2 -
    [ "$keep" -eq 1 ] || rm -rf "$work/src/huge"
  else
    skip_scenarios "$why" h1 h2
  fi
fi
if wanted i1 || wanted i2; then
  # The image is sparse: it takes on the disk what the trees hold, and it
  # is given twice that so that the file system never runs short.
  need="$(family_kib "$tree_files" "$tree_dirs" i1 i2)"
  if fits "$need" && mount_reflink_fs $((need * 2 + 256 * 1024)); then
    [ "${cp_major:-0}" -ge 9 ] || cp_extra=(--reflink=auto)
    gen_tree_of tree "$tree_files" "$tree_dirs" "$fs_mnt/src"
    runroot="$fs_mnt/run"
    run_family reflink "$fs_mnt/src/tree" i1 i2 -
    runroot="$work/run" cp_extra=()
  else
    skip_scenarios "$why" i1 i2
  fi
  cleanup
fi
if wanted j; then
  if mount_fuse; then
    [ -d "$work/src/tree" ] || gen_tree_of tree "$tree_files" "$tree_dirs"
    runroot="$fuse_mnt" prep_setup=prep_beside
    run_family fuse "$work/src/tree" - j -
    runroot="$work/run" prep_setup=prep_first
  else
    skip_scenarios "$why" j
  fi
  cleanup
  [ "$keep" -eq 1 ] || rm -rf "$work/fuse-back"
fi
[ "$keep" -eq 1 ] || rm -rf "$work/src" "$work/run"

# ---------------------------------------------------------------- report
describe() {
  case "$1" in
    a) echo "a: first sync, $tree_files files in $tree_dirs dirs, right missing" ;;
    b) echo "b: no change, $tree_files files" ;;
    c) echo "c: $change_pct % edited left, $change_pct % deleted right" ;;
    d) echo "d: flat dir of $flat_d files, no change" ;;
    e) echo "e: flat dir of $flat_e files, no change" ;;
    f1) echo "f1: chain of $deep_depth nested dirs, first sync" ;;
    f2) echo "f2: chain of $deep_depth nested dirs, no change" ;;
    g1) echo "g1: cold cache, no change, $tree_files files" ;;
    g2) echo "g2: cold cache, $change_pct % edited left, $change_pct % deleted right" ;;
    h1) echo "h1: first sync, $huge_files files in $huge_dirs dirs, right missing" ;;
    h2) echo "h2: no change, $huge_files files" ;;
    m1) echo "m1: first sync, $mid_files files in $mid_dirs dirs, right missing" ;;
    m2) echo "m2: no change, $mid_files files" ;;
    i1) echo "i1: first sync on $fs_kind (loop image, cp reflinks), $tree_files files" ;;
    i2) echo "i2: no change on $fs_kind (loop image), $tree_files files" ;;
    j) echo "j: no change through FUSE (bindfs), $tree_files files" ;;
  esac
}
floor_of() { if first_sync "$1"; then echo cp+sync; else echo find; fi; }
label_of() {
  case "$1" in
    mirrovel) echo "Mirrovel" ;; unison) echo "Unison" ;; rclone) echo "rclone bisync" ;;
    rsync) echo "rsync -a --delete" ;; cp) echo "cp -a" ;; cp+sync) echo "cp -a + sync" ;;
    find) echo "scan floor (find)" ;;
    find16) echo "16 parallel find" ;;
  esac
}

# "scen tool median min peak_kib runs" per measured pair.
summary="$work/summary.txt"
awk '{ k = $1 " " $2; n[k]++; v[k, n[k]] = $3; if ($4 > p[k]) p[k] = $4 }
  END {
    for (k in n) {
      m = n[k]
      for (i = 1; i <= m; i++) a[i] = v[k, i] + 0
      for (i = 2; i <= m; i++) { x = a[i]; j = i - 1; while (j > 0 && a[j] > x) { a[j + 1] = a[j]; j-- } a[j + 1] = x }
      med = (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
      printf "%s %.6f %.6f %d %d\n", k, med, a[1], p[k], m
    }
  }' "$raw" >"$summary"

median_of() { awk -v s="$1" -v t="$2" '$1 == s && $2 == t { print $3 }' "$summary"; }
# paired_ratio SCEN TOOL OTHER: the median over rounds of TOOL's time over
# OTHER's in the same round (the two ran one after the other), or "-" when
# they share no round.
paired_ratio() {
  awk -v s="$1" -v t="$2" -v o="$3" '
    $1 == s && $2 == t { a[$6] = $3 }
    $1 == s && $2 == o { b[$6] = $3 }
    END {
      m = 0
      for (r in a) if ((r in b) && b[r] > 0) v[++m] = a[r] / b[r]
      if (m == 0) { print "-"; exit }
      for (i = 2; i <= m; i++) { x = v[i]; j = i - 1; while (j > 0 && v[j] > x) { v[j + 1] = v[j]; j-- } v[j + 1] = x }
      printf "%.2f", (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
    }' "$raw"
}
ratio() { # ratio A B, or "-" when either is missing
  if [ -n "$1" ] && [ -n "$2" ]; then awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; else echo -; fi
}

all_scen=(a b c d e f1 f2 g1 g2 m1 m2 h1 h2 i1 i2 j)
echo "scenario,description,tool,status,runs,median_s,min_s,peak_rss_kib,ratio_to_floor,ratio_to_mirrovel,trees_equal" >"$csv"
{
  echo "## Mirrovel benchmark ($size size)"
  echo
  echo "Median wall time of $reps timed runs per scenario and tool; in each round of runs the tools take"
  echo "turns, and a ratio is the median over rounds of the two tools' times in the same round, so that"
  echo "a machine growing busier or quieter meanwhile shifts both alike. Peak resident memory is the largest"
  echo "of those runs (the tool and every process it waited for). Warm cache, except in g1 and g2: each"
  echo "measurement starts with one untimed warm-up run. Cold cache in g1 and g2: the page cache is"
  echo "dropped (\`sync; echo 3 > /proc/sys/vm/drop_caches\`, root only) before every timed run of every"
  echo "tool, floors included, and there is no warm-up. Runs that change the trees get them re-created"
  echo "from a snapshot before each run, outside the timed region, followed by sync. Floor: \`cp -a\` +"
  echo "\`sync\` for first syncs (a, f1, h1, m1, i1), else the scan floor \`find L R -printf '%s %T@\\n'\`"
  echo "over both trees; in i1 and i2 on the same loop-mounted $fs_kind, in j through the same bindfs mount."
  echo "16 parallel find: the directories found by one find, then listed 16 processes at a time."
  echo "rclone bisync is given an empty right directory in first syncs (it cannot create it);"
  echo "rsync and cp are one-way. A status exit-code-N is the tool's exit code (Unison exits 1"
  echo "when batch mode leaves conflicts, such as an edit against a deletion, unresolved)."
  echo "File sizes 0 to $max_size bytes, seed $seed."
  echo
  for t in "${selected_tools[@]}"; do
    if available "$t"; then echo "- $(label_of "$t"): $(version_of "$t")"; else echo "- $(label_of "$t"): not installed"; fi
  done
  echo
  echo "| scenario | tool | median s | min s | peak RSS MiB | × floor | × Mirrovel | trees equal | status |"
  echo "|---|---|---:|---:|---:|---:|---:|---|---|"
} 
for s in "${all_scen[@]}"; do
  wanted "$s" || continue
  for t in "${selected_tools[@]}"; do
    st_line="$(awk -v s="$s" -v t="$t" '$1 == s && $2 == t' "$status_file" | tail -n1)"
    [ -n "$st_line" ] || continue
    read -r _ _ eq st <<<"$st_line"
    line="$(awk -v s="$s" -v t="$t" '$1 == s && $2 == t' "$summary")"
    if [ -n "$line" ]; then
      read -r _ _ med mn peak runs <<<"$line"
      rf="$(paired_ratio "$s" "$t" "$(floor_of "$s")")"; rm_="$(paired_ratio "$s" "$t" mirrovel)"
      mib="$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')"
      medf="$(printf '%.3f' "$med")"; mnf="$(printf '%.3f' "$mn")"
    else
      runs=0 med="" mn="" peak="" rf=- rm_=- mib=- medf=- mnf=-
    fi
    echo "| $(describe "$s") | $(label_of "$t") | $medf | $mnf | $mib | $rf | $rm_ | $eq | $st |"
    echo "$s,\"$(describe "$s")\",$t,$st,$runs,$med,$mn,$peak,$rf,$rm_,$eq" >>"$csv"
  done
done

# Targets for Mirrovel, each against its floor; "-" when a side is missing.
target_line() { # scenario limit what
  local r
  r="$(paired_ratio "$1" mirrovel "$(floor_of "$1")")"
  local verdict=-
  [ "$r" != - ] && verdict="$(awk -v r="$r" -v l="$2" 'BEGIN { print (r <= l) ? "met" : "missed" }')"
  [ "$r" = - ] && skipped "$1" && verdict=skipped
  echo "| $1 | $3 | ≤ $2 | $r | $verdict |"
}
skipped() { awk -v s="$1" '$1 == s && $2 == "mirrovel" && $4 == "skipped:" { f = 1 } END { exit !f }' "$status_file"; }
# Mirrovel's peak resident memory in SCENARIO against LIMIT MiB.
mem_line() {
  local peak shown=- verdict=-
  peak="$(awk -v s="$1" '$1 == s && $2 == "mirrovel" { print $5 }' "$summary")"
  if [ -n "$peak" ]; then
    shown="$(awk -v k="$peak" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
    verdict="$(awk -v k="$peak" -v l="$2" 'BEGIN { print (k <= l * 1024) ? "met" : "missed" }')"
  elif skipped "$1"; then
    verdict=skipped
  fi
  echo "| $1 | peak memory | ≤ $2 MiB | $shown | $verdict |"
}
targeted=0
for s in a b c d e g1 g2 m1 m2 h1 h2 i1 j; do wanted "$s" && targeted=1; done
if [ "$targeted" -eq 1 ]; then
  echo
  echo "Targets for Mirrovel:"
  echo
  echo "| scenario | against | target | measured | verdict |"
  echo "|---|---|---:|---:|---|"
  wanted a && target_line a 1.2 "cp -a + sync"
  wanted b && target_line b 1.3 "scan floor"
  wanted c && target_line c 2 "scan floor"
  wanted g1 && target_line g1 0.4 "scan floor, both cold"
  wanted g2 && target_line g2 0.6 "scan floor, both cold"
  wanted i1 && target_line i1 1.2 "cp -a + sync on the same file system"
  wanted j && target_line j 0.5 "scan floor through the same mount"
  for s in m1 m2 h1 h2; do
    if wanted "$s"; then mem_line "$s" 40; fi
  done
  if wanted d && wanted e; then
    # Growth from d to e: no faster than n log n, a ratio of at most 6.
    g="$(ratio "$(median_of e mirrovel)" "$(median_of d mirrovel)")"
    v=-
    [ "$g" != - ] && v="$(awk -v r="$g" 'BEGIN { print (r <= 6) ? "met" : "missed" }')"
    echo "| d → e | Mirrovel on d (growth) | ≤ 6 | $g | $v |"
  fi
  if printf '%s\n' "${selected_tools[@]}" | grep -qx unison && available unison; then
    for s in "${all_scen[@]}"; do
      wanted "$s" || continue
      pm="$(awk -v s="$s" '$1 == s && $2 == "mirrovel" { print $5 }' "$summary")"
      pu="$(awk -v s="$s" '$1 == s && $2 == "unison" { print $5 }' "$summary")"
      [ -n "$pm" ] && [ -n "$pu" ] || continue
      v="$(awk -v a="$pm" -v b="$pu" 'BEGIN { print (a < b) ? "met" : "missed" }')"
      echo "| $s | Unison's peak memory | < $((pu / 1024)) MiB | $((pm / 1024)) MiB | $v |"
    done
  fi
fi
if wanted d && wanted e; then
  echo
  echo "Scaling from d to e ($((flat_e / flat_d))× the files in one directory; linear is $((flat_e / flat_d)).00):"
  echo
  echo "| tool | d s | e s | e / d |"
  echo "|---|---:|---:|---:|"
  for t in "${selected_tools[@]}"; do
    [ "$t" = cp+sync ] && continue
    md="$(median_of d "$t")" me="$(median_of e "$t")"
    [ -n "$md" ] && [ -n "$me" ] || continue
    printf '| %s | %.3f | %.3f | %s |\n' "$(label_of "$t")" "$md" "$me" "$(ratio "$me" "$md")"
  done
fi
echo
echo "CSV: $csv"
log "logs: $logs; took $((SECONDS - started)) s"
