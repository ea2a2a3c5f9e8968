#!/usr/bin/env bash
# Creates the start folder ./run with a ready orvalt.ini (listeners on
# 127.0.0.1, NNTP port 1119, web port 8081) unless one exists.
set -eu
dir=${1:-run}
mkdir -p "$dir"
if [ ! -f "$dir/orvalt.ini" ]; then
  umask 077
  printf '%s\r\n' \
    '[default]' \
    '[server]' \
    'MyName=orvalt-local' \
    'server_act=1' \
    'MyNNTP=1119' \
    'MyHTTP=8081' \
    'bind_nntp=127.0.0.1' \
    'bind_http=127.0.0.1' \
    'bind_smtp=127.0.0.1' \
    'group_autocreate=1' > "$dir/orvalt.ini"
  echo "Created $dir/orvalt.ini"
fi
# A first local group, and the template new groups are made from
# (GROUP of an unknown name creates it for callers on this machine).
if [ ! -f "$dir/data/grp-list.dat" ]; then
  mkdir -p "$dir/data"
  printf '%s\r\n' local.autocreate local.test > "$dir/data/grp-list.dat"
  for g in local.autocreate local.test; do
    mkdir -p "$dir/server/$g"
    printf '[data]\r\nname=%s\r\n' "$g" > "$dir/server/$g/!data.txt"
  done
fi
