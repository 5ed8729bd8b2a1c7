#!/usr/bin/env bash
# A PostgreSQL server of its own for the record database's tests, in a folder
# that nothing else uses, listening on 127.0.0.1 only, on a free port.
#
#   scripts/throwaway-postgres.sh start DIR    makes the cluster in DIR when it is
#                                              not there yet and starts it (on the
#                                              port it had before, if any); prints
#                                              the ODBC connection string
#   scripts/throwaway-postgres.sh pause DIR    stops the server at once (as a crash
#                                              would: pg_ctl -m immediate) and keeps
#                                              the cluster: `start DIR` brings the
#                                              same data back on the same port
#   scripts/throwaway-postgres.sh restart DIR  pause, then start
#   scripts/throwaway-postgres.sh stop DIR     stops the server and removes DIR;
#                                              safe to call twice, or on no server
#
# The cluster has the user `vireo` with a password (md5/scram over TCP, so that
# a wrong password is refused) and the right to create databases, and a
# database `vireo` that it owns. It may end other sessions (pg_signal_backend):
# a test's `DROP DATABASE ... WITH (FORCE)` otherwise fails when an autovacuum
# worker happens to be in that database. DIR/env holds, for `source`:
#   VIREO_TEST_DB           Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=N;Database=vireo;Uid=vireo;
#   VIREO_TEST_DB_PASSWORD  the password (kept apart from the connection string)
#   VIREO_TEST_PG_DIR       DIR
# With VIREO_TEST_RUN set (scripts/test.sh sets it), `start` writes it to
# DIR/run: the test command stops the left-over servers of its own run only,
# never those of another run beside it.
#
# The server refuses to run as root: as root (CI) the cluster belongs to the
# user `postgres` (Debian's postgresql package makes it) and every server
# command runs through `runuser -u postgres --`; as anyone else it runs as
# that user.
set -euo pipefail

usage() { echo "usage: $0 start|pause|restart|stop DIR" >&2; exit 2; }
[[ $# -eq 2 ]] || usage
action=$1
dir=$2
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# The password has a ';' and a '}' so that the tests see them escaped in a
# connection string.
password='vireo;test}pw'

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[[ -n $bin && -x $bin/initdb ]] || { echo "$0: no PostgreSQL server (Debian package postgresql)" >&2; exit 3; }

as_owner=()
if [[ $(id -u) -eq 0 ]]; then
  id postgres >/dev/null 2>&1 || useradd --system --home-dir /var/lib/postgresql --shell /bin/bash postgres
  as_owner=(runuser -u postgres --)
fi
run() { "${as_owner[@]}" "$@"; }

data=$dir/data
log=$dir/server.log

running() { [[ -f $data/postmaster.pid ]] && run "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1; }

stop_server() {
  if running; then
    run "$bin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null
  fi
}

port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start_on() {
  local port=$1
  run "$bin/pg_ctl" -D "$data" -l "$log" -w -t 30 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1" start >/dev/null
}

init_cluster() {
  [[ ${#as_owner[@]} -gt 0 ]] && chown postgres: "$dir"
  run "$bin/initdb" -D "$data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; exit 1; }
}

make_user() {
  run "$bin/psql" -h "$dir" -p "$1" -U postgres -d postgres -v ON_ERROR_STOP=1 -q \
    -v pw="$password" >/dev/null <<'SQL'
CREATE ROLE vireo LOGIN CREATEDB PASSWORD :'pw';
CREATE DATABASE vireo OWNER vireo;
GRANT pg_signal_backend TO vireo;
SQL
}

start() {
  local fresh=0 port=""
  [[ -n ${VIREO_TEST_RUN:-} ]] && printf '%s\n' "$VIREO_TEST_RUN" >"$dir/run"
  if [[ ! -f $data/PG_VERSION ]]; then
    init_cluster
    fresh=1
  fi
  if running; then
    port=$(cat "$dir/port")
  elif [[ -f $dir/port ]]; then
    port=$(cat "$dir/port")
    start_on "$port" || { tail -n 5 "$log" >&2; exit 1; }
  else
    # Ports in the ephemeral range's lower neighbours, from a random start;
    # a port taken between the check and the start fails the start: next one.
    local try candidate
    for try in $(seq 1 50); do
      candidate=$((20000 + (RANDOM * 32768 + RANDOM) % 20000))
      port_free "$candidate" || continue
      if start_on "$candidate" 2>/dev/null; then port=$candidate; break; fi
    done
    [[ -n $port ]] || { echo "$0: no free port to listen on" >&2; tail -n 5 "$log" >&2; exit 1; }
    echo "$port" >"$dir/port"
  fi
  [[ $fresh -eq 1 ]] && make_user "$port"
  local connection="Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$port;Database=vireo;Uid=vireo;"
  {
    printf 'export VIREO_TEST_DB=%q\n' "$connection"
    printf 'export VIREO_TEST_DB_PASSWORD=%q\n' "$password"
    printf 'export VIREO_TEST_PG_DIR=%q\n' "$dir"
  } >"$dir/env"
  echo "$connection"
}

case $action in
  start) start ;;
  pause) stop_server ;;
  restart) stop_server; start ;;
  stop)
    stop_server
    # Only what `start` made: DIR may hold other things.
    rm -rf "$data" "$dir/env" "$dir/port" "$dir/run" "$log" "$dir/initdb.log"
    rmdir "$dir" 2>/dev/null || true
    ;;
  *) usage ;;
esac
