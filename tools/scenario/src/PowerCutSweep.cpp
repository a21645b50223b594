#include "scenario/PowerCutSweep.h"

#include <algorithm>
#include <set>

#include "BvdtFiller.h"
#include "DeviceMapFiller.h"
#include "SpiPartFlash.h"
#include "imagebuilder/ImageBuilder.h"

namespace scenario {

std::vector<FlashOperation> RecordFlashOperations(const BoardFlashOptions& options, std::string* error) {
  std::vector<FlashOperation> operations;
  BoardFlashOptions record = options;
  auto ready = options.flash_ready;
  record.flash_ready = [&operations, ready](SpiPartFlash& flash) {
    flash.part().SetChangeListener([&operations](uint32_t offset, uint32_t length) {
      operations.push_back({offset, length});
    });
    if (ready) ready(flash);
  };
  BoardFlashResult result = RunBoardFlash(record);
  if (error != nullptr) *error = result.exit_code == 0 ? std::string() : (result.error.empty() ? "update failed" : result.error);
  return operations;
}

PowerCutRun RunUpdateWithPowerCut(BoardFlashOptions options, PowerCutPoint point) {
  PowerCutRun run;
  run.point = point;
  auto ready = options.flash_ready;
  options.flash_ready = [point, ready](SpiPartFlash& flash) {
    if (ready) ready(flash);
    flash.part().ArmPowerCut({.after_operations = point.operation, .half_done = point.half_done});
  };
  run.flash = RunBoardFlash(options);
  run.cut = run.flash.counters.part.power_cuts != 0;
  return run;
}

std::vector<uint64_t> SpreadOfCuts(const std::vector<FlashOperation>& operations,
                                   const std::vector<std::pair<uint32_t, uint32_t>>& ranges, size_t budget) {
  std::set<uint64_t> cuts;
  const uint64_t count = operations.size();
  if (count == 0) return {};
  auto add = [&](uint64_t n) {
    if (n >= 1 && n <= count) cuts.insert(n);
  };
  add(1);
  add(count);
  for (const auto& [base, size] : ranges) {
    uint64_t first = 0, last = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const FlashOperation& op = operations[i];
      if (op.offset < base + size && base < op.offset + op.length) {
        if (first == 0) first = i + 1;
        last = i + 1;
      }
    }
    if (first != 0) {
      add(first);
      add(first + 1);
      add(last);
      add(last + 1);
    }
  }
  // Evenly spaced others until the budget is spent.
  for (uint64_t step = count; cuts.size() < std::min<uint64_t>(budget, count) && step > 1; step = (step + 1) / 2) {
    for (uint64_t n = step / 2; n <= count && cuts.size() < budget; n += step) add(n);
  }
  return {cuts.begin(), cuts.end()};
}

namespace {

// Code-like bytes that depend on the build: a file of the volume, or the
// microcode area.
imagebuilder::Bytes BuildBytes(size_t size, uint8_t build, uint32_t salt) {
  imagebuilder::Bytes bytes(size);
  uint32_t state = 0x9E3779B9u * (build + 1u) ^ salt;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

}  // namespace

std::vector<uint8_t> BuildCodeImage(int variant, const std::string& version, uint8_t build) {
  imagebuilder::FillerRegistry fillers;
  bvdt::Fields table;
  table.BiosVersion = version;
  table.ProductName = "RIZOVUZOZAD";
  bvdt::AddBvdtFiller(fillers, table);
  const struct {
    std::string_view volume;
    const char* name;
    size_t size;
  } kCode[] = {{imagebuilder::area::kFvMain, "6D3B2C1A-0F4E-4A5B-9C8D-7E6F5A4B3C2D", 0x6000},
               {imagebuilder::area::kFvBoot, "1F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F9", 0x2000}};
  for (const auto& code : kCode) {
    fillers.AddVolumeFiller(code.volume, [code, build](imagebuilder::VolumeContext& ctx) {
      imagebuilder::FfsFile file;
      file.name = imagebuilder::Guid::Parse(code.name);
      file.type = 0x01;  // raw
      file.body = BuildBytes(code.size, build, static_cast<uint32_t>(code.size));
      ctx.volume.AddFile(std::move(file));
    });
  }
  fillers.AddAreaFiller(imagebuilder::area::kMicrocode, [build](imagebuilder::FillContext& ctx) {
    const imagebuilder::Bytes bytes = BuildBytes(std::min<size_t>(ctx.bytes.size(), 0x3000), build, 0x24000);
    std::copy(bytes.begin(), bytes.end(), ctx.bytes.begin());
  });
  imagebuilder::AddDeviceMapFiller(fillers);
  return imagebuilder::BuildBoardImage({variant, version}, fillers);
}

}  // namespace scenario
