// libFuzzer target of the HII package-list reader: any bytes as a package
// list. A list the reader takes must come back from the writer as a list
// it takes again, unchanged by a second round; its form-set walk must stay
// inside each forms package.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "HiiPackages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto read = hii::ParsePackageList(std::span<const uint8_t>(data, size));
  if (!read.value) {
    if (read.reason.empty()) std::abort();
    return 0;
  }
  for (const auto& p : read.value->packages) {
    if (p.type == EFI_HII_PACKAGE_FORMS) (void)hii::FormSetGuids(p.bytes);
  }
  const auto written = hii::WritePackageList(*read.value);
  const auto again = hii::ParsePackageList(written);
  if (!again.value) std::abort();
  if (hii::WritePackageList(*again.value) != written) std::abort();
  return 0;
}
