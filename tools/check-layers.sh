#!/usr/bin/env bash
# Fails when a folder includes a header of a folder that is not below it.
# The layers, lowest first; a folder may include its own headers and those
# of the folders listed for it.
set -eu
root=${1:-$(dirname "$0")/..}
declare -A below=(
  [platform]=""
  [core]="platform"
  [store]="platform core"
  [decode]="platform core"
  [conn]="platform core"
  [upstream]="platform core store decode conn"
  [server]="platform core store decode conn upstream"
  [services]="platform core store decode conn upstream server"
  [reader]="platform core store decode conn upstream server"
  [pictures]="platform core store decode conn upstream server"
  [app]="platform core store decode conn upstream server services reader pictures"
)
bad=0
for dir in "${!below[@]}"; do
  [ -d "$root/$dir" ] || continue
  allowed=" $dir ${below[$dir]} "
  while IFS= read -r hit; do
    file=${hit%%:*}
    inc=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$hit")
    if [[ "$allowed" != *" $inc "* ]]; then
      echo "${file#$root/}: includes $inc/ from $dir/ (allowed: ${below[$dir]:-none})"
      bad=1
    fi
  done < <(grep -HE '^#include "[a-z_]+/' "$root/$dir"/*.cpp "$root/$dir"/*.h "$root/$dir"/*/*.cpp "$root/$dir"/*/*.h 2>/dev/null || true)
done
# Inside upstream/ the wings are layered too: sessions (engine, login, TLS,
# lines, hosts) below what comes after a download, below the body runs and
# the queue, below the header runs that fill it.
declare -A wing_below=(
  [sessions]=""
  [finish]="sessions"
  [bodies]="sessions finish"
  [headers]="sessions finish bodies"
)
for wing in "${!wing_below[@]}"; do
  [ -d "$root/upstream/$wing" ] || continue
  allowed=" $wing ${wing_below[$wing]} "
  while IFS= read -r hit; do
    file=${hit%%:*}
    inc=$(sed -E 's/.*#include "upstream\/([^/"]+)\/.*/\1/' <<<"$hit")
    if [[ "$allowed" != *" $inc "* ]]; then
      echo "${file#$root/}: includes upstream/$inc/ from upstream/$wing/ (allowed: ${wing_below[$wing]:-none})"
      bad=1
    fi
  done < <(grep -HE '^#include "upstream/[a-z_]+/' "$root/upstream/$wing"/*.cpp "$root/upstream/$wing"/*.h 2>/dev/null || true)
done
# Every upstream file lives in a wing.
for f in "$root"/upstream/*.cpp "$root"/upstream/*.h; do
  [ -e "$f" ] || continue
  [ -d "$root/upstream/sessions" ] || break
  echo "${f#$root/}: outside the wings of upstream/"
  bad=1
done
if [ "$bad" = 0 ]; then echo "layers: every include points down"; fi
exit $bad
