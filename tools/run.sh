#!/usr/bin/env bash
# Builds the programs if needed and starts the OTC edition (kestrel) in demo/, a directory laid
# out as a user's is: the viewers, the record manager's Btrieve and Butil, and the editions' data
# files, loaded with Butil from data/ the first time. EDITION=osprey starts the NYSE+AMEX
# edition instead. Running it again reuses the directory.
#
# ENGINE=postgresql does the same in demo-postgresql/, whose data files are links to sets on a
# private PostgreSQL server: its cluster is made in demo-postgresql/postgres/ the first time, it
# listens on a Unix socket in that directory only (no TCP port), runs as the postgres user when
# the script runs as root (the server refuses root), and is stopped when the viewer ends, on an
# interrupt or on a failure. The sets are in the database "forecasts", loaded the first time.
#
# Each step is announced on one line before it runs. The build shows the build tool's own
# progress when standard output is a terminal; the configure step's output, and the build's
# elsewhere, is kept and shown only when it fails. A failed step ends the script with a
# non-zero exit code, its errors on the screen.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}"

edition=${EDITION:-kestrel}
case "$edition" in
  kestrel | osprey) ;;
  *) echo "EDITION must be kestrel or osprey, not '$edition'" >&2; exit 2 ;;
esac
engine=${ENGINE:-sqlite}
case "$engine" in
  sqlite) demo_name=demo ;;
  postgresql) demo_name=demo-postgresql ;;
  *) echo "ENGINE must be sqlite or postgresql, not '$engine'" >&2; exit 2 ;;
esac

step() {
  echo "run.sh: $*"
}

# Runs a command with its output kept, and written to standard error only when it fails.
unless_failing_quietly() {
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || cat "$log" >&2
  rm -f "$log"
  return "$status"
}

# The build tool's own progress on a terminal; elsewhere only its errors.
with_progress_on_a_terminal() {
  if [ -t 1 ]; then
    "$@"
  else
    unless_failing_quietly "$@"
  fi
}

build="$root/build"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
step "configuring the build in build/"
unless_failing_quietly cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release ||
  { echo "run.sh: the build could not be configured" >&2; exit 1; }
step "building kestrel, osprey, Btrieve and Butil"
# The manual pages too, so that `cmake --install build` has everything an install takes.
with_progress_on_a_terminal cmake --build "$build" -j "$jobs" --target kestrel osprey Btrieve Butil \
  manual_pages ||
  { echo "run.sh: the build failed" >&2; exit 1; }

demo="$root/$demo_name"
step "laying out $demo_name/"
mkdir -p "$demo"
for program in kestrel osprey Btrieve Butil; do
  # A new file each time, so that a running record manager keeps the one it was started from.
  cp -f "$build/bin/$program" "$demo/.$program.new"
  mv -f "$demo/.$program.new" "$demo/$program"
done
cd "$demo"

if [ "$engine" = sqlite ]; then
  load() {  # DATAFILE TEXTFILE
    if [ -f "$1" ]; then
      step "reusing demo/$1"
      return 0
    fi
    step "loading data/$(basename "$2") into demo/$1"
    rm -f "$1.new"
    ./Butil -create "$1.new" >/dev/null
    ./Butil -load "$2" "$1.new" >/dev/null
    mv -f "$1.new" "$1"
  }
  load '#DSK_BTR.ROT' "$root/data/otc_forecasts.txt"
  load '#DSK_BTR.RAN' "$root/data/nyse_amex_forecasts.txt"
  step "starting $edition in demo/"
  exec "./$edition"
fi

# The server's programs: pg_config's when it has them, else the newest installed.
programs=$(pg_config --bindir 2>/dev/null || true)
if [ ! -x "$programs/pg_ctl" ] || [ ! -x "$programs/initdb" ]; then
  programs=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
fi
if [ ! -x "$programs/pg_ctl" ] || [ ! -x "$programs/initdb" ]; then
  echo "run.sh: no PostgreSQL server programs (initdb, pg_ctl) are installed" >&2
  exit 1
fi
server="$demo/postgres"
# The server's programs run as postgres when this runs as root.
as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}
# Its socket's path must fit the system's limit on one (107 bytes).
if [ "${#server}" -gt 90 ]; then
  echo "run.sh: the path $server is too long for the server's socket; use a shorter checkout" >&2
  exit 1
fi
if [ ! -f "$server/data/PG_VERSION" ]; then
  step "making a PostgreSQL cluster in $demo_name/postgres/"
  rm -rf "$server"
  mkdir -m 700 "$server"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$server"
    as_server test -w "$server" || {
      echo "run.sh: the postgres user, which runs the server, cannot reach $server:" \
        "let others search its parent directories (chmod o+x) or run as another user" >&2
      exit 1
    }
  fi
  unless_failing_quietly as_server "$programs/initdb" -D "$server/data" -U postgres -A trust \
    -E UTF8 --no-locale ||
    { echo "run.sh: initdb failed" >&2; exit 1; }
  {
    echo "listen_addresses = ''"
    echo "unix_socket_directories = '${server//\'/\'\'}'"
  } >>"$server/data/postgresql.conf"
fi

started=false
stop_server() {
  local status=$?
  if "$started"; then
    step "stopping the PostgreSQL server"
    as_server "$programs/pg_ctl" stop -D "$server/data" -m fast -w -t 60 >/dev/null 2>&1 || true
  fi
  exit "$status"
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
if as_server "$programs/pg_ctl" status -D "$server/data" >/dev/null 2>&1; then
  # Left by a run that was killed before it could stop it.
  step "stopping the PostgreSQL server an earlier run left running"
  as_server "$programs/pg_ctl" stop -D "$server/data" -m fast -w -t 60 >/dev/null
fi
step "starting the PostgreSQL server on a socket in $demo_name/postgres/"
started=true
unless_failing_quietly as_server "$programs/pg_ctl" start -D "$server/data" -w -t 60 \
  -l "$server/server.log" ||
  { echo "run.sh: the PostgreSQL server did not start (see $server/server.log)" >&2; exit 1; }
known=$("$programs/psql" -X -q -t -A -h "$server" -U postgres -d postgres \
  -c "select count(*) from pg_database where datname = 'forecasts'")
if [ "$known" = 0 ]; then
  step "making the database forecasts"
  "$programs/createdb" -h "$server" -U postgres forecasts
fi
# A value of a libpq connection string, quoted.
quoted() {
  local value=${1//\\/\\\\}
  printf "'%s'" "${value//\'/\\\'}"
}
conninfo="host=$(quoted "$server") dbname=forecasts user=postgres"
link() {  # DATAFILE TEXTFILE
  step "linking $demo_name/$1 to set $1 in the database forecasts"
  ./Butil -link "$1" "$conninfo" >/dev/null
  if ./Butil -stat "$1" | grep -qx 'Records: 0'; then
    step "loading data/$(basename "$2") into set $1"
    ./Butil -load "$2" "$1" >/dev/null
  else
    step "reusing set $1"
  fi
}
link '#DSK_BTR.ROT' "$root/data/otc_forecasts.txt"
link '#DSK_BTR.RAN' "$root/data/nyse_amex_forecasts.txt"
step "starting $edition in $demo_name/"
"./$edition"
