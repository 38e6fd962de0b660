#!/usr/bin/env bash
# Starts or stops a throwaway PostgreSQL 15 server for the tests of this folder.
#
#   throwaway_postgres.sh start STATE_DIR   writes STATE_DIR/host and STATE_DIR/port
#   throwaway_postgres.sh stop  STATE_DIR   stops the server, removes its files
#
# The server's files live in a fresh folder under the temporary directory (short
# enough for its unix socket), owned by the postgres user when run as root, as
# postgres refuses to run as root. It listens on its socket and on a free
# 127.0.0.1 port; socket logins are trusted, TCP logins need a password that
# no role has. A start first stops whatever an earlier run left behind, and a
# failed start removes what it made.
set -euo pipefail

PG_BIN="${PG_BIN:-/usr/lib/postgresql/15/bin}"
action="${1:?start or stop}"
state="${2:?state directory}"

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

stop_server() {
  [ -f "$state/host" ] || return 0
  local folder
  folder="$(cat "$state/host")"
  if [ -f "$folder/data/postmaster.pid" ]; then
    as_server_user "$PG_BIN/pg_ctl" -D "$folder/data" -m immediate -w -t 20 stop >/dev/null 2>&1 || true
  fi
  # Only ever remove a folder this script made.
  case "$folder" in
    "${TMPDIR:-/tmp}"/corvabel-dsql-pg.*) rm -rf -- "$folder" ;;
  esac
  rm -f -- "$state/host" "$state/port"
}

start_server() {
  stop_server
  mkdir -p "$state"
  local folder
  folder="$(mktemp -d "${TMPDIR:-/tmp}/corvabel-dsql-pg.XXXXXX")"
  echo "$folder" >"$state/host"
  trap 'stop_server' ERR
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$folder"; fi
  chmod 0700 "$folder"

  as_server_user "$PG_BIN/initdb" -D "$folder/data" -U postgres -E UTF8 --locale=C.UTF-8 \
    --auth-local=trust --auth-host=scram-sha-256 --no-sync >"$folder/initdb.log" 2>&1 || {
    cat "$folder/initdb.log" >&2
    false
  }

  # A port taken meanwhile makes the start fail: try another.
  local attempt port
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    if as_server_user "$PG_BIN/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w -t 30 \
      -o "-p $port -k $folder -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off" \
      start >/dev/null 2>&1; then
      echo "$port" >"$state/port"
      trap - ERR
      echo "PostgreSQL started on 127.0.0.1:$port, socket in $folder"
      return 0
    fi
  done
  cat "$folder/server.log" >&2 || true
  echo "could not start PostgreSQL on a free port" >&2
  false
}

case "$action" in
  start) start_server ;;
  stop) stop_server ;;
  *) echo "usage: $0 start|stop STATE_DIR" >&2; exit 2 ;;
esac
