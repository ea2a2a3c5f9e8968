#!/usr/bin/env bash
# Runs every benchmark binary of a build and prints its figures.
set -eu
dir=${1:-build}
shopt -s nullglob
for b in "$dir"/bench_*; do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
