// A board whose flash holds a "$VSS" store built by the test behind the
// NV-storage volume header, a PEI core built by hand, an optional store copy
// in the gEfiAuthenticatedVariableGuid HOB (what the producer outside the
// firmware hands over), and the reader's host image dispatched on it. Helpers
// build stores and read through the read-only variable PPI.
#pragma once

#include <gtest/gtest.h>

#include <Guid/VariableStoreFormat.h>
#include <Pi/PiHob.h>
#include <Ppi/ReadOnlyVariable2.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FlashLayoutCommon.h"
#include "FlashLayoutV1.h"
#include "FlashLayoutV2.h"
#include "VariableService/VariableStoreHob.h"
#include "VariableService/VssStore.h"
#include "board/board.h"
#include "board/spi/flash.h"
#include "cores/BootRunner.h"
#include "cores/Loader.h"
#include "cores/PeiCore.h"
#include "imagebuilder/ImageBuilder.h"

namespace nvstore::test {

using Bytes = std::vector<uint8_t>;

inline constexpr EFI_GUID kVendor = {0x6D1A24F0, 0x2B7C, 0x4E41, {0x9A, 0x11, 0x52, 0x0C, 0x33, 0x71, 0x8E, 0x05}};
inline constexpr EFI_GUID kOtherVendor = {0x0E3B85C2, 0x77D4, 0x4F09, {0xB2, 0x6E, 0x1F, 0x48, 0xA0, 0x93, 0x2C, 0x6D}};
inline constexpr EFI_GUID kStoreHobGuid = EFI_AUTHENTICATED_VARIABLE_GUID;
inline constexpr EFI_GUID kIndexHobGuid = EFI_VARIABLE_INDEX_TABLE_GUID;
inline constexpr UINT32 kNvBsRt = 7;

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One variable record (header, name with terminator, data).
inline Bytes Var(const std::u16string& name, const Bytes& data, uint8_t state = VSS_STATE_ADDED,
                 const EFI_GUID& guid = kVendor, uint32_t attributes = kNvBsRt) {
  return varsvc::EncodeVariable(name, guid, attributes, data, state);
}

// A header with the sizes given and `body` bytes behind it.
inline Bytes RawHeader(uint32_t nameSize, uint32_t dataSize, uint8_t state = VSS_STATE_ADDED, size_t body = 0,
                       const EFI_GUID& guid = kVendor) {
  VSS_AUTH_VARIABLE_HEADER h{};
  h.StartId = VSS_VARIABLE_START_ID;
  h.State = state;
  h.Attributes = kNvBsRt;
  h.NameSize = nameSize;
  h.DataSize = dataSize;
  h.VendorGuid = guid;
  Bytes out(sizeof h + body, 0);
  std::memcpy(out.data(), &h, sizeof h);
  for (size_t i = 0; i < body; ++i) out[sizeof h + i] = static_cast<uint8_t>('a' + i % 26);
  return out;
}

// A store: the header (Size: `size`, or header and records), then the records.
inline Bytes Store(const std::vector<Bytes>& records, std::optional<uint32_t> size = std::nullopt) {
  Bytes body;
  for (const auto& r : records) body.insert(body.end(), r.begin(), r.end());
  Bytes out = varsvc::EncodeStoreHeader(size.value_or(static_cast<uint32_t>(sizeof(VSS_STORE_HEADER) + body.size())));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct Stores {
  Stores(Bytes f = {}, std::optional<Bytes> h = std::nullopt, std::optional<uint16_t> length = std::nullopt)
      : flash(std::move(f)), hob(std::move(h)), headerLength(length) {}
  Bytes flash;                          // written behind the volume header (empty: the image's empty store)
  std::optional<Bytes> hob;             // the copy handed over in the HOB
  std::optional<uint16_t> headerLength;  // the volume header's HeaderLength, when the test moves the store
};

struct Listed {
  std::u16string name;
  EFI_GUID guid;
};

inline uint32_t NvStorageBase(int variant) { return variant == 2 ? FLASH_V2_NV_STORAGE_BASE : FLASH_V1_NV_STORAGE_BASE; }
inline uint32_t NvStorageSize(int variant) { return variant == 2 ? FLASH_V2_NV_STORAGE_SIZE : FLASH_V1_NV_STORAGE_SIZE; }

// The data of the first GUID HOB named `name` in a HOB list (nullptr: none).
inline uint8_t* FindGuidHob(void* hobList, const EFI_GUID& name, size_t* size = nullptr) {
  auto* hob = static_cast<uint8_t*>(hobList);
  while (hob != nullptr) {
    auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        std::memcmp(&reinterpret_cast<EFI_HOB_GUID_TYPE*>(hob)->Name, &name, sizeof name) == 0) {
      if (size != nullptr) *size = header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
      return hob + sizeof(EFI_HOB_GUID_TYPE);
    }
    hob += header->HobLength;
  }
  return nullptr;
}

// Enumerates every name through the PPI (growing the buffer when asked);
// *end gets the status that ended it. Stops the test when the enumeration
// does not end within `limit` names.
inline std::vector<Listed> Enumerate(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* ppi, EFI_STATUS* end, size_t limit = 1000) {
  std::vector<Listed> out;
  std::vector<CHAR16> name(1, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS s = ppi->NextVariableName(ppi, &size, name.data(), &guid);
    if (s == EFI_BUFFER_TOO_SMALL) {
      EXPECT_GT(size, name.size() * sizeof(CHAR16));
      name.resize(size / sizeof(CHAR16) + 1, 0);
      continue;
    }
    if (s != EFI_SUCCESS) {
      *end = s;
      return out;
    }
    out.push_back({std::u16string(name.data()), guid});
    if (out.size() > limit) {
      ADD_FAILURE() << "the enumeration does not end";
      *end = EFI_ABORTED;
      return out;
    }
  }
}

class ReaderBoard {
 public:
  // `withReader` false: the core's own read-only variable PPI stays.
  ReaderBoard(int variant, const Stores& stores, bool withReader = true) : variant_(variant) {
    Bytes image = imagebuilder::DefaultBoardImage(variant);
    const size_t volume = NvStorageBase(variant) - FLASH_PART_BASE;
    uint16_t headerLength;
    std::memcpy(&headerLength, image.data() + volume + 0x30, sizeof headerLength);
    if (stores.headerLength) {
      headerLength = *stores.headerLength;
      std::memcpy(image.data() + volume + 0x30, &headerLength, sizeof headerLength);
    }
    headerLength_ = headerLength;
    if (!stores.flash.empty()) {
      const size_t at = volume + headerLength;
      const size_t areaEnd = volume + FLASH_COMMON_NV_VARIABLE_STORE_SIZE;
      if (at < areaEnd) std::fill(image.begin() + at, image.begin() + areaEnd, 0xFF);
      EXPECT_LE(at + stores.flash.size(), image.size());
      std::copy(stores.flash.begin(), stores.flash.end(), image.begin() + at);
    }
    board_ = std::make_unique<board::Board>(board::BoardConfig{.variant = variant});
    flash_ = board::spi::AttachFlash(*board_, {.primary = std::move(image)});
    loader_ = std::make_unique<cores::ImageLoader>(cores::DefaultImageRoot(), board_->host_bridge());
    cores::PeiPlatform p;
    p.memory = &board_->memory();
    p.pages = &board_->allocator();
    p.bridge = board_->host_bridge();
    p.loader = loader_.get();
    p.variables = &variables_;
    p.pcd = &pcd_;
    p.statusCodes = &statusCodes_;
    p.variant = variant;
    p.reset = [this](EFI_RESET_TYPE t, EFI_STATUS) { board_->ResetNow(cores::ToResetKind(t), "test reset"); };
    pei_ = std::make_unique<cores::PeiCore>(p, cores::PeiConfig{});
    if (stores.hob) {
      EXPECT_TRUE(varsvc::HandStoreToPei(*pei_, *stores.hob));
    }
    std::vector<cores::PeimItem> list;
    if (withReader) list.push_back({cores::kVariableReaderPeim});
    result_ = pei_->Dispatch(list);
    EFI_GUID ppiGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;
    void* ppi = nullptr;
    EXPECT_EQ(pei_->LocatePpi(&ppiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
    ppi_ = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(ppi);
  }
  ~ReaderBoard() {
    pei_.reset();
    loader_.reset();
    flash_.reset();
    board_.reset();
  }

  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* ppi() const { return ppi_; }
  cores::PeiCore& pei() { return *pei_; }
  const cores::PeiResult& result() const { return result_; }
  cores::VariableStore& coreVariables() { return variables_; }

  EFI_STATUS Get(const std::u16string& name, const EFI_GUID& guid, Bytes* data, UINT32* attributes = nullptr) {
    UINTN size = 0;
    EFI_STATUS s = ppi_->GetVariable(ppi_, name.c_str(), &guid, attributes, &size, nullptr);
    if (s != EFI_BUFFER_TOO_SMALL && s != EFI_SUCCESS) return s;
    data->assign(size, 0xEE);
    return ppi_->GetVariable(ppi_, name.c_str(), &guid, attributes, &size, data->data());
  }
  std::vector<Listed> Names(EFI_STATUS* end) { return Enumerate(ppi_, end); }

  // The index table the reader keeps (nullptr: none yet).
  VARIABLE_INDEX_TABLE* IndexTable() {
    return reinterpret_cast<VARIABLE_INDEX_TABLE*>(FindGuidHob(pei_->HobList(), kIndexHobGuid));
  }
  // CPU address of the flash store's first variable.
  uint32_t FirstVariableAddress() const { return NvStorageBase(variant_) + headerLength_ + sizeof(VSS_STORE_HEADER); }

 private:
  int variant_;
  uint16_t headerLength_ = 0;
  std::unique_ptr<board::Board> board_;
  std::unique_ptr<board::spi::AttachedFlash> flash_;
  std::unique_ptr<cores::ImageLoader> loader_;
  cores::VariableStore variables_;
  cores::PcdDatabase pcd_;
  cores::StatusCodeRouter statusCodes_;
  std::unique_ptr<cores::PeiCore> pei_;
  cores::PeiResult result_;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI* ppi_ = nullptr;
};

}  // namespace nvstore::test
