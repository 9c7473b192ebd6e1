#!/usr/bin/env bash
# Benchmarks Mirrovel against peer synchronisers and against copy and scan
# floors, on seeded generated trees. Prints one Markdown table on standard
# output (progress goes to standard error) and writes the same as CSV.
#
#   bench/run.sh            full size: 100,000 files in 1,000 directories
#                           (about an hour with every peer, rclone taking most)
#   bench/run.sh --small    2,000 files in 40 directories, a quick look
#   bench/run.sh --smoke    a tiny size, for the test suite
#
# Options:
#   --reps N            timed runs per scenario and tool (default 3; smoke 1),
#                       each measurement is preceded by one untimed warm-up run
#   --tools LIST        comma-separated: mirrovel,unison,rclone,rsync,cp,find
#                       (default all; smoke: mirrovel,cp,find). cp brings the
#                       "cp -a + sync" floor of the first-sync scenarios;
#                       cp+sync brings that floor alone, without the slow
#                       rows of cp -a over an existing tree.
#   --scenarios LIST    comma-separated from a,b,c,d,e,f1,f2 (default all)
#   --dir DIR           work directory (default: a new one under $TMPDIR or /tmp)
#   --keep              keep the trees (by default only the CSV and logs stay)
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
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
size=full reps="" tools="" scenarios="a,b,c,d,e,f1,f2" work="" keep=0 csv="" seed=1
mirrovel="${MIRROVEL_EXE:-}" setup=1 tools_only=0

die() { echo "run.sh: $*" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --small) size=small ;;
    --smoke) size=smoke ;;
    --full) size=full ;;
    --reps) reps="${2:?}"; shift ;;
    --tools) tools="${2:?}"; shift ;;
    --scenarios) scenarios="${2:?}"; shift ;;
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
  full) tree_files=100000 tree_dirs=1000 flat_d=20000 flat_e=100000 ;;
  small) tree_files=2000 tree_dirs=40 flat_d=2000 flat_e=10000 ;;
  smoke) tree_files=200 tree_dirs=10 flat_d=200 flat_e=1000 deep_depth=20 deep_files=2
         : "${reps:=1}" "${tools:=mirrovel,cp,find}"; setup=0 ;;
esac
: "${reps:=3}" "${tools:=mirrovel,unison,rclone,rsync,cp,find}"
[[ "$reps" =~ ^[1-9][0-9]*$ ]] || die "--reps needs a positive number"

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
all_tools=(mirrovel unison rclone rsync cp cp+sync find)
selected_tools=()
for t in "${all_tools[@]}"; do
  for s in "${tool_list[@]}"; do
    if [ "$s" = "$t" ] || { [ "$s" = cp ] && [ "$t" = cp+sync ]; }; then selected_tools+=("$t"); break; fi
  done
done
for s in "${tool_list[@]}"; do
  case "$s" in mirrovel|unison|rclone|rsync|cp|cp+sync|find) ;; *) die "unknown tool $s" ;; esac
done
for s in "${scen_list[@]}"; do
  case "$s" in a|b|c|d|e|f1|f2) ;; *) die "unknown scenario $s" ;; esac
done
wanted() { local x; for x in "${scen_list[@]}"; do [ "$x" = "$1" ] && return 0; done; return 1; }

available() {
  case "$1" in
    mirrovel) [ -x "$mirrovel" ] ;;
    unison) command -v unison >/dev/null ;;
    rclone) command -v rclone >/dev/null && rclone help bisync >/dev/null 2>&1 ;;
    rsync) command -v rsync >/dev/null ;;
    cp|cp+sync) command -v cp >/dev/null && command -v sync >/dev/null ;;
    find) find /dev/null -printf '' >/dev/null 2>&1 ;;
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
    cp) if [ "$1" = first ]; then CMD=(cp -a "$L" "$R"); else CMD=(cp -a "$L/." "$R/"); fi ;;
    cp+sync) CMD=(sh -c 'cp -a "$1" "$2" && sync' sh "$L" "$R") ;;
    find) if [ -d "$R" ]; then CMD=(find "$L" "$R" -printf '%s %T@\n'); else CMD=(find "$L" -printf '%s %T@\n'); fi ;;
  esac
}

raw="$work/raw.txt" status_file="$work/status.txt"
: >"$raw"
: >"$status_file"

# Runs CMD once under the timer; sets WALL, RSS and RC.
run_once() {
  local res="$work/last.txt" out="$logf"
  [ "$tool" = find ] && out=/dev/null  # its listing is the work, not a log
  rm -f "$res"
  "$bin/runtime" -o "$res" -l "$out" -- "${CMD[@]}" || true
  read -r WALL RSS RC <"$res" || { WALL=0 RSS=0 RC=127; }
}

# Points the globals at TOOL's own copy of family $fam.
use_tool() {
  tool="$1"
  base="$work/run/${tool/+/}/$fam" L="$base/L" R="$base/R" S="$base/S"
  logf="$logs/${tool/+/}-$fam.log"
}

# measure SCENARIO PREP MODE TOOL...: one warm-up and $reps timed runs of
# each tool, each run after PREP (untimed, followed by sync so that no
# earlier write-back lands in a timed run). The tools take turns within each
# round, so that a machine that gets busier or quieter during the benchmark
# shifts every tool alike and the ratios hold.
measure() {
  local scen="$1" prep="$2" mode="$3" i t
  shift 3
  local -A fail=()
  for ((i = 0; i <= reps; i++)); do
    for t in "$@"; do
      use_tool "$t"
      "$prep"
      sync
      set_cmd "$mode"
      echo "== $scen run $i: ${CMD[*]}" >>"$logf"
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
    if [ "$tool" != find ]; then
      if diff -r -q -x '!MIRROVE.*' "$L" "$R" >>"$logf" 2>&1; then equal=yes; else equal=no; fi
    fi
    local st=ok
    [ -n "${fail[$t]:-}" ] && st="exit-code-${fail[$t]}"
    echo "$scen $tool $st $equal" >>"$status_file"
  done
}

skip_note() { echo "$1 $tool $2 -" >>"$status_file"; }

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

# run_family NAME SOURCE FIRST NOCHANGE CHANGE: the scenarios that use one
# pair of trees, in order (a "-" stands for none), every tool on its own copy.
run_family() {
  fam="$1" src="$2"
  local first="$3" nochange="$4" change="$5" t s
  local present=() rest=()
  local want_rest=0
  { [ "$nochange" != - ] && wanted "$nochange"; } || { [ "$change" != - ] && wanted "$change"; } && want_rest=1
  for t in "${selected_tools[@]}"; do
    use_tool "$t"
    if ! available "$t"; then
      for s in "$first" "$nochange" "$change"; do
        [ "$s" != - ] && wanted "$s" && skip_note "$s" missing
      done
      continue
    fi
    mkdir -p "$base"
    : >"$logf"
    present+=("$t")
    # cp+sync is a floor for first syncs only.
    [ "$want_rest" -eq 1 ] && [ "$t" != cp+sync ] && rest+=("$t")
  done
  [ "${#present[@]}" -gt 0 ] || return 0
  if [ "$first" != - ] && wanted "$first"; then
    measure "$first" prep_first first "${present[@]}"
  else
    for t in "${rest[@]}"; do
      use_tool "$t"
      prep_first
      set_cmd first
      run_once
      [ "$RC" -ne 0 ] && log "  $tool: the untimed first sync of $fam failed (exit $RC)"
    done
  fi
  if [ "${#rest[@]}" -gt 0 ]; then
    for t in "${rest[@]}"; do
      use_tool "$t"
      [ "$tool" = find ] && [ ! -d "$R" ] && cp -a "$L" "$R"
    done
    if [ "$nochange" != - ] && wanted "$nochange"; then measure "$nochange" prep_none again "${rest[@]}"; fi
    if [ "$change" != - ] && wanted "$change"; then
      for t in "${rest[@]}"; do
        use_tool "$t"
        rm -rf "$base/snap"
        mkdir -p "$base/snap"
        cp -a "$L" "$R" "$S" "$base/snap/"
      done
      measure "$change" prep_change again "${rest[@]}"
    fi
  fi
  if [ "$keep" -ne 1 ]; then
    for t in "${present[@]}"; do
      use_tool "$t"
      rm -rf "$base"
    done
  fi
}

log "work directory: $work"
started=$SECONDS
mkdir -p "$work/src"
if wanted a || wanted b || wanted c; then
  log "generating $tree_files files in $tree_dirs directories"
  rm -rf "$work/src/tree"
  "$bin/gen_tree" tree "$work/src/tree" --files "$tree_files" --dirs "$tree_dirs" --levels "$levels" \
    --max-size "$max_size" --seed "$seed" >&2
  run_family tree "$work/src/tree" a b c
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
  esac
}
floor_of() { case "$1" in a|f1) echo cp+sync ;; *) echo find ;; esac; }
label_of() {
  case "$1" in
    mirrovel) echo "Mirrovel" ;; unison) echo "Unison" ;; rclone) echo "rclone bisync" ;;
    rsync) echo "rsync -a --delete" ;; cp) echo "cp -a" ;; cp+sync) echo "cp -a + sync" ;;
    find) echo "scan floor (find)" ;;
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

all_scen=(a b c d e f1 f2)
echo "scenario,description,tool,status,runs,median_s,min_s,peak_rss_kib,ratio_to_floor,ratio_to_mirrovel,trees_equal" >"$csv"
{
  echo "## Mirrovel benchmark ($size size)"
  echo
  echo "Median wall time of $reps timed runs per scenario and tool; in each round of runs the tools take"
  echo "turns, and a ratio is the median over rounds of the two tools' times in the same round, so that"
  echo "a machine growing busier or quieter meanwhile shifts both alike. Peak resident memory is the largest"
  echo "of those runs (the tool and every process it waited for). Warm cache: the page cache cannot be"
  echo "dropped without privileges, so each measurement starts with one untimed warm-up run and all"
  echo "timed runs are warm-cache. Runs that change the trees get them re-created from a snapshot"
  echo "before each run, outside the timed region, followed by sync. Floor: \`cp -a\` + \`sync\` for first"
  echo "syncs (a, f1), else the scan floor \`find L R -printf '%s %T@\\n'\` over both trees."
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
    st_line="$(awk -v s="$s" -v t="$t" '$1 == s && $2 == t { print $3 " " $4 }' "$status_file" | tail -n1)"
    [ -n "$st_line" ] || continue
    read -r st eq <<<"$st_line"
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
  echo "| $1 | $3 | ≤ $2 | $r | $verdict |"
}
if wanted a || wanted b || wanted c || wanted d || wanted e; then
  echo
  echo "Targets for Mirrovel:"
  echo
  echo "| scenario | against | target | measured | verdict |"
  echo "|---|---|---:|---:|---|"
  wanted a && target_line a 1.2 "cp -a + sync"
  wanted b && target_line b 1.5 "scan floor"
  wanted c && target_line c 2 "scan floor"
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
