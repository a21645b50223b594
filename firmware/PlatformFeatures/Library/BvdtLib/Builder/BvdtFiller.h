// BVDT filler of the flash image builder: writes a table with the chosen
// model, version and dates into the "Bvdt" area of either variant's image.
#pragma once

#include "BvdtBuilder.h"

#include <imagebuilder/ImageBuilder.h>

namespace bvdt {

// Registers the filler. The image's BIOS version text (BuildOptions::
// versionText), when set, replaces Fields.BiosVersion. The area must be at
// least 512 bytes; bytes behind the table keep the area's erased state.
void AddBvdtFiller (imagebuilder::FillerRegistry &Fillers, const Fields &Table);

} // namespace bvdt
