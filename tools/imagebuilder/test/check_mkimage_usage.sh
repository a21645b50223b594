#!/usr/bin/env bash
# mkimage refuses bad command lines with a usage message and exit status 2,
# and writes nothing.
set -uo pipefail
mkimage=$1 work=$2
rm -rf "$work" && mkdir -p "$work" && cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
check() {
  local expected=$1; shift
  "$mkimage" "$@" >out.txt 2>err.txt
  local rc=$?
  [ "$rc" = "$expected" ] || fail "mkimage $* exited $rc, expected $expected"
  if [ "$expected" != 0 ]; then
    [ -s err.txt ] || fail "mkimage $* printed no message"
  fi
}
check 2
check 2 --variant 3 -o x.bin
check 2 --variant 1
check 2 -o x.bin
check 2 --variant 1 -o
check 2 --variant 1 -o x.bin --bogus
check 2 --variant 1 -o x.bin --no-modules --modules list.txt
check 2 --variant 1 -o x.bin --guid-root .
[ ! -e x.bin ] || fail "an image was written for a bad command line"
# A module list that cannot be read fails the build and names the file.
check 1 --variant 1 -o x.bin --modules missing-list.txt
grep -q "missing-list.txt" err.txt || fail "the unreadable module list is not named"
[ ! -e x.bin ] || fail "an image was written without its modules"
check 1 --variant 1 -o no-such-dir/x.bin
check 0 --variant 2 -o y.bin
[ ! -e y.bin.partial ] || fail "temporary file left behind"
# A write that cannot complete leaves what was there and no temporary file.
mkdir -p taken && echo old > taken/keep.txt
check 1 --variant 1 -o taken
[ -d taken ] && [ "$(cat taken/keep.txt)" = old ] || fail "existing output lost on a failed write"
[ ! -e taken.partial ] || fail "temporary file left behind after a failed write"
[ "$(stat -c %s y.bin)" = 16777216 ] || fail "image is not 16 MiB"
echo "mkimage command line checks passed"
