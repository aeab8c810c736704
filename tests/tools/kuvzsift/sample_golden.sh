#!/usr/bin/env bash
# Builds the sample database with kuvzsift in modes C, F and A and checks every file byte for
# byte against golden bytes written out by hand (tests/fixtures/kuvzsift/*.hex, turned into
# binary by xxd). On a difference both sides are shown as xxd dumps.
set -euo pipefail
sift=$1
fixtures=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

golden() {  # golden <hex file> <output>
  sed 's/#.*//' "$fixtures/$1" | xxd -r -p > "$work/expected"
  if ! cmp -s "$work/expected" "$2"; then
    echo "MISMATCH: $2 against $1" >&2
    diff <(xxd "$work/expected") <(xxd "$2") >&2 || true
    fail=1
  fi
}

build() {  # build <dir> <mode>: runs kuvzsift on a fresh copy of the sample
  mkdir -p "$work/$1"
  cp "$fixtures"/sample.dbd "$fixtures"/sample.cvr "$fixtures"/sample.ctl "$work/$1"/
  (cd "$work/$1" && "$sift" sample.ctl "$2" > report.txt 2> messages.txt)
}

# Mode C: every file of the database.
build create C
for f in ftr txt txi ofw olt; do golden sample.$f.hex "$work/create/sample.$f"; done
if ! diff <(sed 1d "$work/create/report.txt") "$fixtures/sample.report" >&2; then
  echo "MISMATCH: end report" >&2
  fail=1
fi
grep -qx 'Unexpected field order' "$work/create/messages.txt" || { echo "no field-order notice" >&2; fail=1; }

# Mode F: the same feature file and nothing else.
build feature f
golden sample.ftr.hex "$work/feature/sample.ftr"
for f in txt txi ofw olt; do
  [ ! -e "$work/feature/sample.$f" ] || { echo "mode F wrote sample.$f" >&2; fail=1; }
done
grep -q 'Mode: Feature File Creation' "$work/feature/report.txt" || fail=1
! grep -q 'Word Length Distribution' "$work/feature/report.txt" || fail=1

# Mode A on top of mode C: the text file and index continue, numbering goes on upward,
# the feature file stays as it was.
cp -r "$work/create" "$work/append"
touch -d '2001-01-01' "$work/append/sample.ftr"
(cd "$work/append" && "$sift" sample.ctl A > report.txt 2> messages.txt)
head -c 156 "$work/append/sample.txt" > "$work/old.txt"
golden sample.txt.hex "$work/old.txt"
tail -c +157 "$work/append/sample.txt" > "$work/new.txt"
golden sample-append.txt.hex "$work/new.txt"
golden sample-append.txi.hex "$work/append/sample.txi"
golden sample-append.olt.hex "$work/append/sample.olt"
golden sample.ftr.hex "$work/append/sample.ftr"
[ "$(date -r "$work/append/sample.ftr" +%Y)" = 2001 ] || { echo "mode A touched the FTR" >&2; fail=1; }
grep -q 'Mode: Database File Append' "$work/append/report.txt" || fail=1
! grep -q 'Totals for File sample.ftr' "$work/append/report.txt" || fail=1

# A small full-text database: groups, a section, a hot link into the next record, a record
# without full text.
mkdir -p "$work/fulltext"
cp "$fixtures"/fulltext.dbd "$fixtures"/fulltext.cvr "$fixtures"/fulltext.ctl "$work/fulltext"/
(cd "$work/fulltext" && "$sift" fulltext.ctl C > report.txt 2> messages.txt)
for f in txt txi slx sld ftf; do golden fulltext.$f.hex "$work/fulltext/fulltext.$f"; done
grep -q 'There are      2 SUPERLOC entries at level  2' "$work/fulltext/report.txt" || { echo "no SUPERLOC statistics" >&2; fail=1; }
! ls "$work/fulltext" | grep -q 'ftw' || { echo "a full-text work file was left behind" >&2; fail=1; }

exit $fail
