#!/usr/bin/env bash
# Outside check of a built flash image with the uefitool-cli parsers.
# Usage: check_uefitool.sh MKIMAGE VARIANT WORKDIR UEFIEXTRACT UEFIFIND
set -euo pipefail
mkimage=$1 variant=$2 work=$3 extract=$4 find=$5
rm -rf "$work" && mkdir -p "$work" && cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

"$mkimage" --variant "$variant" --version "CHECK" -o image.bin
[ "$(stat -c %s image.bin)" = 16777216 ] || fail "image is not 16 MiB"
"$mkimage" --variant "$variant" --version "CHECK" -o again.bin
cmp -s image.bin again.bin || fail "two builds differ"

# The parser prints one line per problem it finds (checksums, bad headers,
# data where free space should be, missing volume top file): expect none.
messages=$("$extract" image.bin report 2>&1) || fail "UEFIExtract failed: $messages"
if [ -n "$messages" ]; then
  echo "$messages" >&2
  fail "UEFIExtract reported problems"
fi
report=image.bin.report.txt
[ -s "$report" ] || fail "no report written"
expect() { grep -q -- "$1" "$report" || fail "report lacks: $1"; }
expect "Descriptor region"
expect "ME region"
expect "GbE region"
expect "BIOS region"
expect "FPT partition table"
expect "AA550B70-5EDB-431B-BDCE-A7373C3A75B4"   # main volume
expect "08705F92-F9FA-4364-8127-796126529501"   # boot volume
expect "FFF12B8D-7696-4C8B-A985-2747075B4F50"   # NV-storage volume
expect "VSS store"
expect "Volume Top File"
[ "$(grep -c '| FFSv2 ' "$report")" = 2 ] || fail "expected two FFS volumes"

# The files are found by their names.
for guid in 693EE93F07DC4843 207F42E623808F49 2E06A01B79C78245; do
  out=$("$find" image.bin header list "$guid") || fail "UEFIFind found no file for pattern $guid"
  [ -n "$out" ] || fail "UEFIFind found no file for pattern $guid"
done

# The check is not vacuous: a damaged file header checksum is reported.
cp image.bin damaged.bin
printf '\x00' | dd of=damaged.bin bs=1 seek=$((0x820078 + 16)) conv=notrunc status=none
damaged=$("$extract" damaged.bin report 2>&1 || true)
echo "$damaged" | grep -qi "checksum" || fail "a damaged header checksum went unreported"
echo "variant $variant: image accepted by UEFIExtract and UEFIFind"
