// The PCH initialisation's writer of the S3 dispatch block (outside the
// system): the items DXE wants made again on an S3 resume, in a block on a
// 4 KiB page of SMRAM where the PCH S3 dispatch PEIM finds it.
#pragma once

#include <Uefi.h>
#include <Guid/PchS3Dispatch.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace board {
class Board;
}

namespace standin {

struct PchS3Item {
  uint32_t type = PCH_S3_ITEM_SEND_CODEC_COMMAND;
  std::vector<uint8_t> parameters;  // the type's parameter record
};

struct PchS3DispatchBlock {
  uint64_t address = 0;  // the block in SMRAM (0: not written)
  uint32_t size = 0;
  std::string problem;   // why it was not written
};

// Writes the block on a fresh SMRAM page: header (signature, Size,
// NextDispatchItem at the first item), then the items. Refused (nothing
// written) when an item's record is not its type's size or the block would
// not fit the PEIM's data HOB.
PchS3DispatchBlock WritePchS3DispatchData(board::Board& board, std::span<const PchS3Item> items);

}  // namespace standin
