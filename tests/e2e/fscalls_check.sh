#!/usr/bin/env bash
# scripts/fscalls finds every spelling of a call in tests/fixtures/fscalls/spellings.cpp (a
# call split over lines, through a namespace alias, in a macro, a member stream...) and
# passes over the look-alikes there: its list equals spellings.list. Then the check itself,
# in a tree of one file with one call: it passes only with an entry that gives the count and
# a reason, and only while it reads every folder the build compiles.
set -euo pipefail
root=$1
fixture=$root/tests/fixtures/fscalls
cd "$root"
got=$(scripts/fscalls --list tests/fixtures/fscalls/spellings.cpp | sed 's|^tests/fixtures/fscalls/spellings.cpp ||')
if ! diff -u "$fixture/spellings.list" <(echo "$got"); then
  echo "fscalls_check: the calls found in spellings.cpp differ from spellings.list (- wanted, + found)" >&2
  exit 1
fi

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree"/{lib,kuvclient,z3950,gateway,kuvserver,zprobe,tools}
cp scripts/fscalls "$tree/scripts/"
printf 'void F(const char* p) {\n  unlink(p);\n}\n' > "$tree/lib/a.cpp"
printf 'set(KUVZ_CORE_FOLDERS\n  lib)\nset(KUVZ_PROGRAM_FOLDERS\n  tools/x zprobe)\n' > "$tree/CMakeLists.txt"
fail=0
check() {  # wanted status, then the list's line
  printf '%s\n' "$2" > "$tree/scripts/fscalls.allow"
  local status=0
  "$tree/scripts/fscalls" > /dev/null 2>&1 || status=$?
  if [ "$status" != "$1" ]; then
    echo "fscalls_check: with \"$2\" in the list the check gives $status, not $1" >&2
    fail=1
  fi
}
check 1 ""
check 0 "lib/a.cpp unlink 1 the reason"
check 1 "lib/a.cpp unlink 1"
check 1 "lib/a.cpp unlink one the reason"
check 1 "lib/a.cpp unlink 2 a call that is gone"
check 1 "lib/a.cpp open 1 another call"
# One call more than the list allows fails until the count is raised; a call in the platform
# layer needs no entry.
printf 'void F(const char* p) {\n  unlink(p);\n  unlink(p);\n}\n' > "$tree/lib/a.cpp"
check 1 "lib/a.cpp unlink 1 the reason"
mkdir -p "$tree/lib/platform"
printf 'void G(const char* p) {\n  unlink(p);\n}\n' > "$tree/lib/platform/b.cpp"
check 0 "lib/a.cpp unlink 2 the reason"
# A folder the build compiles that the check does not read fails it.
printf 'set(KUVZ_CORE_FOLDERS\n  lib)\nset(KUVZ_PROGRAM_FOLDERS\n  newtool)\n' > "$tree/CMakeLists.txt"
check 1 "lib/a.cpp unlink 2 the reason"
exit $fail
