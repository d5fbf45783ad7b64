#!/usr/bin/env bash
# Runs one fuzz target on one core for a while, then replays its corpus in a
# fresh process and prints both coverage figures (they should agree: a target
# keeps no state between inputs).
#
#   scripts/fuzz.sh TARGET SECONDS [CORPUS_DIR]
#
# The corpus grows in CORPUS_DIR, by default outside the repository in
# ${QUILLMUX_FUZZ_CORPUS:-$HOME/.cache/quillmux-fuzz}/TARGET, so a long
# campaign carries on where the last one stopped. The seeds in
# fuzz/corpus/TARGET are read, never written. Run options come from
# fuzz/TARGET.options (one libFuzzer flag a line). The targets are built with
# clang in ${QUILLMUX_FUZZ_BUILD:-build/fuzz} when needed (not with
# QUILLMUX_FUZZ_PREBUILT=1, for runs side by side on one build tree). A crash
# leaves its input in the corpus folder's parent as crash-* and ends with
# status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [CORPUS_DIR]" >&2
  exit 2
fi
target="$1"
seconds="$2"
corpus="${3:-${QUILLMUX_FUZZ_CORPUS:-$HOME/.cache/quillmux-fuzz}/$target}"
build="${QUILLMUX_FUZZ_BUILD:-build/fuzz}"

binary="$build/fuzz/$target"
if [ "${QUILLMUX_FUZZ_PREBUILT:-0}" != 1 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUILLMUX_BUILD_FUZZ=ON -DQUILLMUX_BUILD_TESTS=OFF -DQUILLMUX_BUILD_BENCH=OFF >/dev/null
  fi
  cmake --build "$build" --target "$target" -- -j4 >/dev/null
elif [ ! -x "$binary" ]; then
  echo "--- $target: $binary is not built" >&2
  exit 1
fi

options=()
if [ -f "fuzz/$target.options" ]; then
  while read -r line; do
    case "$line" in '' | '#'*) continue ;; esac
    options+=("$line")
  done <"fuzz/$target.options"
fi
mkdir -p "$corpus"
dirs=("$corpus")
[ -d "fuzz/corpus/$target" ] && dirs+=("fuzz/corpus/$target")
log="$(dirname "$corpus")/$target.log"

echo "--- $target: ${seconds} s, corpus $corpus ${options[*]}"
status=0
TIMEFORMAT='%U %S'
{ time "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$(dirname "$corpus")/" "${options[@]}" "${dirs[@]}" >"$log" 2>&1; } 2>"$log.cpu" || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "--- $target FAILED (log: $log)"
  exit 1
fi
# The last coverage line of the run, and the corpus loaded in a new process.
ran="$(grep -E '^#[0-9]+' "$log" | tail -n 1)"
runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")"
replay="$("$binary" -runs=0 -rss_limit_mb=2048 "${options[@]}" "${dirs[@]}" 2>&1 | grep -E 'INITED|DONE' | tail -n 1)"
field() { sed -n "s/.* $1: \\([0-9]*\\).*/\\1/p" <<<"$2"; }
# On a shared machine the rate per second of processor time says more than
# the rate per second of wall time.
cpu="$(awk '{ print $1 + $2 }' "$log.cpu")"
per_cpu="$(awk -v r="$runs" -v c="$cpu" 'BEGIN { if (c > 0) printf "%d", r / c; else print "?" }')"
echo "$target: $runs runs, $rate inputs/s ($per_cpu per processor second); edges $(field cov "$ran") (features $(field ft "$ran")) at the end," \
  "$(field cov "$replay") (features $(field ft "$replay")) on replay of $(field corp "$replay" || true) inputs"
