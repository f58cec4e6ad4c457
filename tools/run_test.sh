#!/usr/bin/env bash
# The run command on a source tree that does not compile: a copy of the tree with one syntax
# error in one source. It must name its steps, show the compiler's error and exit non-zero,
# and lay out nothing. Then on the same copy made whole: the SQLite demo shows ABC's report (and
# `cmake --install` of what it built installs every program and page), and
# ENGINE=postgresql shows the same from its private server, twice (made, then reused), leaving
# neither the server running nor demo/'s files changed.
#   tools/run_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)
scratch=$(mktemp -d)
shown="$scratch/shown"
server_data="$scratch/tree/demo-postgresql/postgres/data"
finish() {
  # A server that a failed run left is shut down at once, by its own process number.
  if [ -f "$server_data/postmaster.pid" ]; then
    kill -QUIT "$(head -n 1 "$server_data/postmaster.pid")" 2>/dev/null
  fi
  rm -rf "$scratch"
}
trap finish EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- what the run command wrote:" >&2
  cat "$shown" >&2
  exit 1
}

mkdir "$scratch/tree"
tar -C "$source_dir" --exclude='./build*' --exclude=./demo --exclude=./demo-postgresql --exclude=./.git -cf - . |
  tar -C "$scratch/tree" -xf -
broken=dossupport/text_utils.cpp
printf '\nint broken_on_purpose( {\n' >>"$scratch/tree/$broken"

# If the build went through after all, the viewer would start: on its own record manager
# directory, with no input, so that it ends at once.
mkdir -m 700 "$scratch/rm"
RECORD_MANAGER_DIR="$scratch/rm" CMAKE_BUILD_PARALLEL_LEVEL=4 timeout 1200 \
  bash "$scratch/tree/tools/run.sh" </dev/null >"$shown" 2>&1
status=$?
if [ -S "$scratch/rm/socket" ]; then
  RECORD_MANAGER_DIR="$scratch/rm" "$scratch/tree/build/bin/Butil" -stop >/dev/null 2>&1
fi

[ "$status" -ne 0 ] || fail "exit code 0"
[ "$status" -ne 124 ] || fail "timed out"
grep -q '^run.sh: configuring the build in build/$' "$shown" || fail "no configure step"
grep -q '^run.sh: building kestrel, osprey, Btrieve and Butil$' "$shown" ||
  fail "no build step"
grep -q "$broken:.*error:" "$shown" || fail "the compiler's error is not shown"
grep -q '^run.sh: the build failed$' "$shown" || fail "the failure is not told"
grep -q 'laying out' "$shown" && fail "went on after the failed build"
[ ! -e "$scratch/tree/demo" ] || fail "demo/ was laid out"
echo "the run command showed the error of $broken and exited $status"

# The viewer's transcript of one run with ABC typed, then `!`, in `$shown`; its exit code.
run() {  # [NAME=VALUE...]
  RECORD_MANAGER_DIR="$scratch/rm" CMAKE_BUILD_PARALLEL_LEVEL=4 timeout 1200 \
    env "$@" bash "$scratch/tree/tools/run.sh" <<<$'\nabc\n!' >"$shown" 2>&1
  local ran=$?
  if [ -S "$scratch/rm/socket" ]; then
    RECORD_MANAGER_DIR="$scratch/rm" "$scratch/tree/build/bin/Butil" -stop >/dev/null 2>&1
  fi
  return "$ran"
}
report='STOCK TICKER SYMBOL: ABC      DATE OF FORECAST (YYMMDD): 930820'
cp "$source_dir/$broken" "$scratch/tree/$broken"
run || fail "the SQLite run exited $?"
grep -qF "$report" "$shown" || fail "the SQLite run shows no report of ABC"
grep -v '^run.sh:' "$shown" >"$scratch/viewer.sqlite"
sqlite_file=$(cksum <"$scratch/tree/demo/#DSK_BTR.ROT")
# What the run command built is what an install takes.
cmake --install "$scratch/tree/build" --prefix "$scratch/prefix" >"$shown" 2>&1 ||
  fail "cmake --install after the run command failed"
for installed in bin/kestrel bin/osprey bin/Btrieve bin/Butil share/man/man1/Butil.1.gz; do
  [ -f "$scratch/prefix/$installed" ] || fail "cmake --install after the run command left out $installed"
done

# The server runs as postgres when this runs as root: it must reach the tree.
[ "$(id -u)" -ne 0 ] || chmod o+x "$scratch"
for round in first second; do
  run ENGINE=postgresql || fail "the $round PostgreSQL run exited $?"
  grep -q '^run.sh: starting the PostgreSQL server on a socket in demo-postgresql/postgres/$' \
    "$shown" || fail "the $round PostgreSQL run started no server"
  if [ "$round" = first ]; then
    grep -qF 'run.sh: loading data/otc_forecasts.txt into set #DSK_BTR.ROT' "$shown" ||
      fail "the first PostgreSQL run loaded no set"
  else
    grep -qF 'run.sh: reusing set #DSK_BTR.ROT' "$shown" ||
      fail "the second PostgreSQL run did not reuse its set"
  fi
  grep -q '^run.sh: stopping the PostgreSQL server$' "$shown" ||
    fail "the $round PostgreSQL run did not stop its server"
  grep -v '^run.sh:' "$shown" | cmp -s - "$scratch/viewer.sqlite" ||
    fail "the $round PostgreSQL run's viewer showed other than the SQLite run's"
  [ ! -e "$server_data/postmaster.pid" ] || fail "the $round PostgreSQL run left its server"
done
grep -qF 'forecast link 1' "$scratch/tree/demo-postgresql/#DSK_BTR.ROT" ||
  fail "demo-postgresql/#DSK_BTR.ROT is no link"
[ "$(cksum <"$scratch/tree/demo/#DSK_BTR.ROT")" = "$sqlite_file" ] ||
  fail "the PostgreSQL runs changed demo/"
echo "the SQLite and the PostgreSQL runs showed ABC's report; no server was left"
