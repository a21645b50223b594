#!/usr/bin/env bash
# Outside check of the ACPI tables with the ACPI disassembler (iasl -d).
# Usage: check_iasl.sh ACPITABLES WORKDIR IASL
# iasl cannot take a lone root pointer (RSDP) as input; the unit tests check
# the RSDP forms and their checksums.
set -euo pipefail
tool=$1 work=$2 iasl=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

"$tool" --base 0x7FF00000 -o tables

disassemble() {
  local table=$1
  local out
  out=$("$iasl" -d "tables/$table.dat" 2>&1) || { echo "$out" >&2; fail "iasl -d $table.dat failed"; }
  if echo "$out" | grep -qiE 'warning|error|incorrect|invalid'; then
    echo "$out" >&2
    fail "iasl reported a problem with $table"
  fi
  [ -s "tables/$table.dsl" ] || fail "no disassembly of $table"
  if grep -qiE 'incorrect|invalid|unknown' "tables/$table.dsl"; then
    grep -iE 'incorrect|invalid|unknown' "tables/$table.dsl" >&2
    fail "disassembly of $table flags a problem"
  fi
}
for t in facp facs dsdt rsdt xsdt; do disassemble "$t"; done

expect() { grep -qE -- "$2" "tables/$1.dsl" || fail "$1.dsl lacks: $2"; }
expect facp 'SMI Command Port : 000000B2'
expect facp 'ACPI Enable Value : A0'
expect facp 'ACPI Disable Value : A1'
expect facp 'PM1A Event Block Address : 00000400'
expect facp 'PM1A Control Block Address : 00000404'
expect facp 'PM Timer Block Address : 00000408'
expect facp 'GPE0 Block Address : 00000420'
expect dsdt 'DefinitionBlock \("", "DSDT", 2'
expect dsdt 'Scope \(\\_SB\)'
expect rsdt 'ACPI Table Address   0 : 7FF0'
expect xsdt 'ACPI Table Address   0 : 000000007FF0'

# The disassembled DSDT compiles again.
cp tables/dsdt.dsl again.dsl
compiled=$("$iasl" again.dsl 2>&1) || { echo "$compiled" >&2; fail "disassembled DSDT does not compile"; }
echo "$compiled" | grep -q "0 Errors, 0 Warnings" || { echo "$compiled" >&2; fail "DSDT compiles with complaints"; }

# The check is not vacuous: a damaged checksum is reported.
cp tables/facp.dat damaged.dat
printf '\x00' | dd of=damaged.dat bs=1 seek=9 conv=notrunc status=none
damaged=$("$iasl" -d damaged.dat 2>&1 || true)
echo "$damaged" | grep -qi "incorrect checksum" || fail "a damaged checksum went unreported"
echo "ACPI tables accepted by iasl"
