#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time each.
set -euo pipefail
dir=${1:-build-fuzz}
secs=${2:-20}
shopt -s nullglob
n=0
for f in "$dir"/*_fuzz; do
  corpus=$(mktemp -d)
  echo "== $(basename "$f") for ${secs}s"
  "$f" -max_total_time="$secs" -max_len=65536 -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
  n=$((n + 1))
done
echo "fuzz targets run: $n"
