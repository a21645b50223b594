/*
 * Registers a callback that builds the version table and copies it to the start of the image's
 * BVDT area.
 */
#include "BvdtFiller.h"

#include <algorithm>
#include <stdexcept>

namespace bvdt {

void AddBvdtFiller (imagebuilder::FillerRegistry &Fillers, const Fields &Table)
{
  // Table is captured by value, so the callback does not depend on the caller's object.
  Fillers.AddAreaFiller (imagebuilder::area::kBvdt, [Table] (imagebuilder::FillContext &Context) {
    Fields Effective = Table;
    if (!Context.options.versionText.empty ()) {
      Effective.BiosVersion = Context.options.versionText;
    }
    std::vector<uint8_t> Bytes = Build (Effective);
    if (Context.bytes.size () < Bytes.size ()) {
      throw std::length_error ("BVDT area smaller than the 512-byte table");
    }
    std::copy (Bytes.begin (), Bytes.end (), Context.bytes.begin ());
  });
}

} // namespace bvdt
