#!/usr/bin/env bash
# kuvz3950 refuses to start when its socket directory is unsafe, naming it and the fault:
# a mode other than 0700, another owner (when we can make one), another user's link; a
# link of our own is followed to the folder it names.
set -u
gw=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
check() {  # check <dir> <expected text>
  out=$(KUVZ_RUN_DIR=$1 timeout 20 "$gw" -m 2>&1)
  rc=$?
  if [ $rc -eq 0 ] || ! grep -q -- "$2" <<<"$out"; then
    echo "KUVZ_RUN_DIR=$1: exit $rc, expected a refusal with \"$2\", got: $out" >&2
    exit 1
  fi
}
mkdir -m 0755 open
check "$work/open" "has mode 0755, not 0700"
# A link of our own to a folder is followed, and the folder it names is checked.
ln -s "$work/open" link
check "$work/link" "$work/open has mode 0755, not 0700"
if [ "$(id -u)" -eq 0 ]; then
  mkdir -m 0700 private
  ln -s "$work/private" theirlink && chown -h 65534 theirlink
  check "$work/theirlink" "is a symbolic link that is not followed"
fi
if [ "$(id -u)" -eq 0 ]; then
  mkdir -m 0700 theirs && chown 65534 theirs
  check "$work/theirs" "(uid 65534), not to"
fi
echo "refused every unsafe socket directory"
