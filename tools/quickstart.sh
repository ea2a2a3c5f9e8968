#!/usr/bin/env bash
# Creates the start folder ./run with a ready orvalt.ini (NNTP listener on
# 127.0.0.1 port 1119, or the port given as the second argument; attachments
# of fetched articles of binary groups are decoded into files/GROUP) and two
# groups unless they exist. A port given for an existing orvalt.ini replaces
# its MyNNTP setting.
#   tools/quickstart.sh [DIR] [PORT]
set -eu
dir=${1:-run}
port=${2:-}
case "$port" in
  '') ;;
  *[!0-9]*) echo "quickstart: the port must be a number: $port" >&2; exit 2 ;;
  *) if [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
       echo "quickstart: the port must be 1 to 65535: $port" >&2; exit 2
     fi ;;
esac
mkdir -p "$dir"
if [ -f "$dir/orvalt.ini" ] && [ -n "$port" ]; then
  sed -i "s/^MyNNTP=[0-9]*\r\?\$/MyNNTP=$port\r/" "$dir/orvalt.ini"
  echo "NNTP port in $dir/orvalt.ini: $port"
fi
if [ ! -f "$dir/orvalt.ini" ]; then
  umask 077
  # hDsp=0: the per-article delivery trace would fill and rotate the running
  # log on a busy reader and push out the events worth keeping.
  printf '%s\r\n' \
    '[default]' \
    'autodecodeflag=2' \
    '[server]' \
    'MyName=orvalt-local' \
    'server_act=1' \
    "MyNNTP=${port:-1119}" \
    'bind_nntp=127.0.0.1' \
    'bind_http=127.0.0.1' \
    'bind_smtp=127.0.0.1' \
    'group_autocreate=1' \
    'hDsp=0' > "$dir/orvalt.ini"
  echo "Created $dir/orvalt.ini"
fi
# A first local group, and the template new groups are made from
# (GROUP of an unknown name creates it for callers on this machine). Each
# group is entered in the code register, and its option file carries that
# code, so the first start finds them consistent.
if [ ! -f "$dir/data/grp-list.dat" ]; then
  mkdir -p "$dir/data"
  printf '%s\r\n' local.autocreate local.test > "$dir/data/grp-list.dat"
  printf '%s\r\n' '# NEVER REMOVE LINES FROM THIS FILE !' 1,local.autocreate 2,local.test > "$dir/data/grp-tree.dat"
  code=1
  for g in local.autocreate local.test; do
    mkdir -p "$dir/server/$g"
    printf '[data]\r\nname=%s\r\nartmin=2\r\nartmax=1\r\nartctr=0\r\nhdmin=2\r\nhdmax=1\r\nhdctr=0\r\n' "$g" \
      > "$dir/server/$g/!data.txt"
    printf '[settings]\r\ncode=%d\r\nvisible=1\r\n' "$code" > "$dir/server/$g/!options.ini"
    code=$((code + 1))
  done
fi
