/*
 * Lays out a PCH S3 dispatch block, a header followed by each item's header and parameters, and
 * places it in a fresh SMRAM page. It is assembled in a local vector, so bad or oversized input
 * fails before any SMRAM is taken, with the reason in `problem`.
 */
#include "PchS3DispatchWriter.h"

#include <cstring>

#include "BootScript.h"
#include "board/board.h"

namespace standin {

PchS3DispatchBlock WritePchS3DispatchData(board::Board& board, std::span<const PchS3Item> items) {
  PchS3DispatchBlock out;
  // Reserves room for the header, which is filled in last because it needs the final size and the
  // page's address.
  std::vector<uint8_t> block(sizeof(PCH_S3_DISPATCH_DATA));
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (item.parameters.size() != PchS3ParameterSize(item.type)) {
      out.problem = s3::Fmt("PCH S3 item {} (type {}): a record of {} bytes, the type takes {}", i, item.type,
                            item.parameters.size(), PchS3ParameterSize(item.type));
      return out;
    }
    PCH_S3_DISPATCH_ITEM header = {item.type, 0};
    const auto* h = reinterpret_cast<const uint8_t*>(&header);
    block.insert(block.end(), h, h + sizeof(header));
    block.insert(block.end(), item.parameters.begin(), item.parameters.end());
  }
  if (block.size() > PCH_S3_DATA_HOB_CAPACITY) {
    out.problem = s3::Fmt("PCH S3 block of {} bytes: more than the {} its data HOB holds", block.size(),
                          PCH_S3_DATA_HOB_CAPACITY);
    return out;
  }
  uint64_t at = 0;
  if (EFI_ERROR(board.smram_allocator().AllocatePages(0, board::kEfiRuntimeServicesData, 1, &at))) {
    out.problem = "PCH S3 block: SMRAM exhausted";
    return out;
  }
  PCH_S3_DISPATCH_DATA header = {};
  header.Signature = PCH_S3_DISPATCH_DATA_GUID;
  header.Size = static_cast<UINT32>(block.size());
  // The absolute address of the first item, held in 32 bits, so the page must lie below 4 GiB.
  header.NextDispatchItem = static_cast<UINT32>(at + sizeof(header));
  std::memcpy(block.data(), &header, sizeof(header));
  auto* page = static_cast<uint8_t*>(board.PhysicalToPointer(at, EFI_PAGE_SIZE));
  // Clears what the page held before, beyond the block too.
  std::memset(page, 0, EFI_PAGE_SIZE);
  std::memcpy(page, block.data(), block.size());
  out.address = at;
  out.size = header.Size;
  return out;
}

}  // namespace standin
