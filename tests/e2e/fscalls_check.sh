#!/usr/bin/env bash
# scripts/fscalls finds every spelling of a call in tests/fixtures/fscalls/spellings.cpp (a
# call split over lines, through a namespace alias, in a macro, a member stream...) and
# passes over the look-alikes there: its list equals spellings.list.
set -euo pipefail
root=$1
fixture=$root/tests/fixtures/fscalls
cd "$root"
got=$(scripts/fscalls --list tests/fixtures/fscalls/spellings.cpp | sed 's|^tests/fixtures/fscalls/spellings.cpp ||')
if ! diff -u "$fixture/spellings.list" <(echo "$got"); then
  echo "fscalls_check: the calls found in spellings.cpp differ from spellings.list (- wanted, + found)" >&2
  exit 1
fi
