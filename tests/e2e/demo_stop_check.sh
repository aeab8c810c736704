#!/usr/bin/env bash
# The demo's stop script stops the demo and nothing else. The demo is left running; its
# stand-in KUV server is stopped and started again by hand from another directory, on the
# same port; another program, working in the run directory, is given the process id the
# demo recorded for that server. After run/stop no process of the demo's programs works in
# the run directory, the gateway and the restarted kuvserver are gone, and the other
# program still runs.
#   demo_stop_check.sh BUILD_DIR SOURCE_DIR
set -u
build=$1 top=$2
work=$(mktemp -d -t kuvz-demo-stop.XXXXXX)
foreign="" again=""
cleanup() {
  [ -z "$foreign" ] || kill "$foreign" 2>/dev/null
  [ -z "$again" ] || kill "$again" 2>/dev/null
  [ ! -x "$work/run/stop" ] || "$work/run/stop" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "demo_stop_check: $*" >&2; exit 1; }
# The program a process runs; nothing once it has ended (a zombie has none either).
program_of() { readlink "/proc/$1/exe" 2>/dev/null; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# The processes that work in the directory $1 (its path has no glob characters here).
working_in() { find /proc/[0-9]*/cwd -maxdepth 0 -lname "$1" 2>/dev/null | cut -d/ -f3; }

timeout -s TERM 200 "$top/scripts/demo" --no-install --build-dir "$build" --run-dir "$work/run" \
  >"$work/demo.log" 2>&1 || { cat "$work/demo.log" >&2; fail "the demo failed"; }
run=$(cd "$work/run" && pwd -P)
bin=$(cd "$build/bin" && pwd -P)
kuvport=$(sed -n 's/.*Starting the stand-in KUV server on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/demo.log" | tail -1)
gwport=$(sed -n 's/.*Starting the gateway (kuvz3950 -m) on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/demo.log" | tail -1)
[ -n "$kuvport" ] && [ -n "$gwport" ] || { cat "$work/demo.log" >&2; fail "the demo named no ports"; }
kuvpid="" gwpid=""
for p in $(working_in "$run"); do
  case "$(program_of "$p")" in
    "$bin/kuvserver") [ -n "$kuvpid" ] || kuvpid=$p ;;
    "$bin/kuvz3950") grep -qx -- -m <(tr '\0' '\n' <"/proc/$p/cmdline") && gwpid=$p ;;
  esac
done
[ -n "$kuvpid" ] && [ -n "$gwpid" ] || fail "the demo left no kuvserver ($kuvpid) or gateway ($gwpid) running"

# kuvserver stopped and started again by hand, from elsewhere, on the demo's port.
kill "$kuvpid"
for _ in $(seq 1 100); do [ -n "$(program_of "$kuvpid")" ] || break; sleep 0.1; done
(cd "$work" && exec "$bin/kuvserver" -c "$run/kuvserver.cfg" -p "$kuvport" </dev/null >"$work/again.out" 2>&1) &
again=$!
for _ in $(seq 1 150); do listening "$kuvport" && break; sleep 0.1; done
listening "$kuvport" || { cat "$work/again.out" >&2; fail "kuvserver did not start again on port $kuvport"; }

# Another program in the run directory under the process id recorded for the server.
(cd "$run" && exec sleep 300) &
foreign=$!
[ ! -f "$run/servers" ] || sed -i "s/^kuvserver $kuvpid /kuvserver $foreign /" "$run/servers"

"$run/stop" >"$work/stop.out" 2>&1 || { cat "$work/stop.out" >&2; fail "run/stop failed"; }

bad=0
kill -0 "$foreign" 2>/dev/null || { echo "demo_stop_check: the other program ($foreign) was stopped" >&2; bad=1; }
[ -z "$(program_of "$again")" ] || { echo "demo_stop_check: the restarted kuvserver ($again) still runs" >&2; bad=1; }
[ -z "$(program_of "$gwpid")" ] || { echo "demo_stop_check: the gateway ($gwpid) still runs" >&2; bad=1; }
for p in $(working_in "$run"); do
  case "$(program_of "$p")" in
    "$bin/kuvserver" | "$bin/kuvz3950")
      echo "demo_stop_check: $p ($(tr '\0' ' ' <"/proc/$p/cmdline")) still runs in $run" >&2; bad=1 ;;
  esac
done
[ "$bad" = 0 ] || exit 1
echo "run/stop stopped the demo, the restarted kuvserver with it, and nothing else"
