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
  done < <(grep -HE '^#include "[a-z_]+/' "$root/$dir"/*.cpp "$root/$dir"/*.h 2>/dev/null || true)
done
if [ "$bad" = 0 ]; then echo "layers: every include points down"; fi
exit $bad
