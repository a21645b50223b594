// The fuzz targets' world: the 17h answer the fake BIOS gives, the image of
// the load and the ZAPCI pages handed out (all must be released).
#pragma once

#include <cstddef>
#include <cstdint>

#include <Uefi.h>

struct FuzzWorld {
  static constexpr size_t kPageSlots = 8;
  UINT8 Answer[512] = {};
  UINT8 AnswerStatus = 0;
  UINT8 *Image = nullptr;
  UINT32 ImageSize = 0;
  UINT32 BlockCount = 0;
  UINT8 *Pages[kPageSlots] = {};
  size_t PageCount = 0;
  void Start ();
  void CheckPagesReleased () const;
};

extern FuzzWorld gFuzz;
