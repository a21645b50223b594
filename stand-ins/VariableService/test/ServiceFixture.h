// A booted board with its flash (the variant's image) and the flash
// variable service composed into the runner, and helpers that read the
// store the way PEI will.
#pragma once

#include <gtest/gtest.h>

#include <Guid/GlobalVariable.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FlashLayoutCommon.h"
#include "IndependentReader.h"
#include "VariableService/FlashVariableService.h"
#include "board/board.h"
#include "board/spi/flash.h"
#include "cores/BootRunner.h"
#include "imagebuilder/ImageBuilder.h"

namespace varsvc::test {

inline constexpr EFI_GUID kVendor = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr UINT32 kNvBsRt = 7;

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct ServiceBoard {
  explicit ServiceBoard(int variant, std::vector<uint8_t> image = {})
      : board({.variant = variant}),
        flash(board::spi::AttachFlash(
            board, {.primary = image.empty() ? imagebuilder::DefaultBoardImage(variant) : std::move(image)})),
        loader(cores::DefaultImageRoot(), board.host_bridge()),
        runner(board, loader),
        service(std::make_unique<FlashVariableService>(board)) {
    runner.UseVariableServices(service.get());
    runner.AddComponent(service.get());
  }

  // One run (a power cycle before it when the board ran before); `work`
  // runs after DXE dispatch.
  std::vector<cores::BootRecord> Boot(std::function<void(cores::BootContext&)> work = {},
                                      std::function<void(cores::OsHarness&)> os = {}, int maxBoots = 4) {
    cores::BootPlan plan;
    plan.afterDxe = std::move(work);
    plan.os = std::move(os);
    return runner.Run(plan, maxBoots);
  }

  // What the runtime services answer (any phase after DXE start).
  static EFI_STATUS Set(cores::BootContext& ctx, const std::u16string& name, const std::vector<uint8_t>& data,
                        UINT32 attributes = kNvBsRt, const EFI_GUID& guid = kVendor) {
    EFI_GUID g = guid;
    return ctx.dxe->SystemTable()->RuntimeServices->SetVariable(const_cast<CHAR16*>(name.c_str()), &g, attributes,
                                                                  data.size(), const_cast<uint8_t*>(data.data()));
  }
  std::optional<std::vector<uint8_t>> View(const std::u16string& name, const EFI_GUID& guid = kVendor) const {
    const auto* r = service->view().Find(name, guid);
    if (r == nullptr) return std::nullopt;
    return r->data;
  }

  // The flash store as PEI reads it: the volume header's HeaderLength says
  // where the store begins.
  std::span<const uint8_t> FlashStore() {
    const auto& g = service->geometry();
    const auto* volume = static_cast<const uint8_t*>(board.PhysicalToPointer(g.volume, g.areaSize));
    uint16_t headerLength;
    std::memcpy(&headerLength, volume + 0x30, 2);
    return {volume + headerLength, g.areaSize - headerLength};
  }
  std::optional<std::vector<uint8_t>> Read(const std::u16string& name, std::span<const uint8_t> hob = {},
                                           const EFI_GUID& guid = kVendor) {
    reader::Found found;
    if (reader::Find(hob, FlashStore(), name, guid, &found) != EFI_SUCCESS) return std::nullopt;
    return found.data;
  }

  board::Board board;
  std::unique_ptr<board::spi::AttachedFlash> flash;
  cores::ImageLoader loader;
  cores::BootRunner runner;
  std::unique_ptr<FlashVariableService> service;
};

inline std::string VariantName(const ::testing::TestParamInfo<int>& info) {
  return "Variant" + std::to_string(info.param);
}

}  // namespace varsvc::test
