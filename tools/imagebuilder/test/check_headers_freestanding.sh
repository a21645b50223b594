#!/usr/bin/env bash
# The flash layout, firmware volume and ACPI headers compile for the target
# builds: freestanding, no standard headers, both variants, IA32 and X64.
# Usage: check_headers_freestanding.sh CLANGXX SOURCE_DIR
set -euo pipefail
clang=$1 src=$2
for target in i686-unknown-windows x86_64-unknown-windows; do
  for variant in 1 2; do
    printf '%s\n' '#include <FlashLayout.h>' '#include <Pi/PiFirmwareVolume.h>' \
      '#include <Pi/PiFirmwareFile.h>' '#include <IndustryStandard/Acpi.h>' \
      'static_assert (FLASH_BIOS_BASE + FLASH_BIOS_SIZE - 1 == FLASH_BIOS_LIMIT, "BIOS region");' |
      "$clang" --target=$target -ffreestanding -nostdinc -std=c++20 -Wall -Wextra -Werror \
        -DBOARD_VARIANT=$variant -fsyntax-only -I"$src/platform/Include" -I"$src/firmware/Include" -x c++ - ||
      { echo "FAIL: headers do not compile for $target variant $variant" >&2; exit 1; }
  done
done
# A variant outside 1 and 2 is refused.
if printf '#include <FlashLayout.h>\n' | "$clang" -ffreestanding -nostdinc -std=c++20 -DBOARD_VARIANT=3 \
     -fsyntax-only -I"$src/platform/Include" -I"$src/firmware/Include" -x c++ - 2>/dev/null; then
  echo "FAIL: BOARD_VARIANT=3 was accepted" >&2
  exit 1
fi
echo "headers compile freestanding for both targets and variants"
