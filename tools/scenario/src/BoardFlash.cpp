#include "scenario/BoardFlash.h"

#include "BootManagerStandIn.h"

#include <Bvdt.h>
#include <Protocol/DevicePath.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "BvdtFiller.h"
#include "DeviceMapFiller.h"
#include "EnginePack.h"
#include "FlashBlockStandIn.h"
#include "SpiPartFlash.h"
#include "ShellFrontEnd.h"
#include "ZapciDispatcher.h"
#include "cores/BootRunner.h"
#include "cores/HostFileSystem.h"
#include "board/spi/flash.h"
#include "imagebuilder/ImageBuilder.h"
#include "VariableService/FlashVariableService.h"
#include "scenario/Platform.h"

namespace scenario {
namespace {

using namespace standin;

// The live console: every string the engine prints also goes to the sink.
std::function<void(const std::string&)>* gConsoleSink = nullptr;
EFI_TEXT_STRING gOriginalOutput = nullptr;
EFI_STATUS EFIAPI EchoOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, CHAR16* text) {
  if (gConsoleSink != nullptr && *gConsoleSink && text != nullptr) {
    std::string line;
    for (size_t i = 0; text[i] != 0; ++i) {
      // The progress bar's block characters as plain text.
      const char16_t c = text[i];
      if (c != u'\r') line.push_back(c < 0x80 ? static_cast<char>(c) : c == 0x2588 ? '#' : c == 0x2591 ? '.' : '?');
    }
    (*gConsoleSink)(line);
  }
  return gOriginalOutput(self, text);
}

// The flash engine's variables kept across the secure-flash reset.
const EFI_GUID kFlashToolVariableGuid = {0x382AF2BB, 0xFFFF, 0xABCD, {0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77}};

// The power cut of the secure road: the FW block service's program call,
// counted while armed; the N-th one loses the board's power first.
struct PowerCut {
  board::Board* board = nullptr;
  FW_BLOCK_WRITE write = nullptr;
  unsigned at = 0;
  unsigned seen = 0;
  bool armed = false;
  bool happened = false;
};
PowerCut gPowerCut;

EFI_STATUS EFIAPI CuttingWrite(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* self, UINTN address, UINTN* size, UINT8* buffer) {
  if (gPowerCut.armed && ++gPowerCut.seen == gPowerCut.at) {
    gPowerCut.armed = false;
    gPowerCut.happened = true;
    gPowerCut.board->ResetNow(board::ResetKind::kPowerLoss, "power cut during a flash write");
  }
  return gPowerCut.write(self, address, size, buffer);
}

// Gives a volume the device path of a SATA disk: one SATA messaging node
// (port 0), then the end node.
void OnSataDisk(cores::DxeCore& dxe, EFI_HANDLE handle) {
  static const uint8_t kSataPath[] = {0x03, 0x12, 10, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x7F, 0xFF, 4, 0};
  EFI_GUID devicePath = EFI_DEVICE_PATH_PROTOCOL_GUID;
  EFI_BOOT_SERVICES* bs = dxe.BootServices();
  VOID* old = nullptr;
  if (!EFI_ERROR(bs->HandleProtocol(handle, &devicePath, &old))) {
    bs->ReinstallProtocolInterface(handle, &devicePath, old, const_cast<uint8_t*>(kSataPath));
  }
}

// Runs the front end on the shell's volume (the folder), the engine's output
// echoed to `sink` while it runs. With `opens`, the shell creates (or
// empties) the files the engine asks it to open on that volume, and records
// their names there.
FrontEndResult RunFrontEnd(cores::DxeCore& dxe, const std::filesystem::path& folder, FrontEndOptions fe,
                           std::function<void(const std::string&)>* sink, std::vector<std::u16string>* opens = nullptr) {
  EFI_SYSTEM_TABLE* st = dxe.SystemTable();
  gConsoleSink = sink;
  gOriginalOutput = st->ConOut->OutputString;
  st->ConOut->OutputString = EchoOutput;
  struct Restore {
    EFI_SYSTEM_TABLE* st;
    ~Restore() {
      if (gOriginalOutput != nullptr) st->ConOut->OutputString = gOriginalOutput;
      gConsoleSink = nullptr;
    }
  } restore{st};
  // The shell's volume holds the front end's own file.
  cores::HostVolume volume(dxe, folder, u"SHELL");
  fe.device = volume.Handle();
  fe.tool_path = u"\\qFlash.efi";
  fe.current_directory = u"fs0:\\";
  if (opens != nullptr) {
    fe.on_open = [&volume, opens](const std::u16string& path, EFI_FILE_PROTOCOL** file) -> EFI_STATUS {
      opens->push_back(path);
      EFI_FILE_PROTOCOL* root = nullptr;
      EFI_STATUS status = volume.Protocol()->OpenVolume(volume.Protocol(), &root);
      if (EFI_ERROR(status)) return status;
      std::u16string name = path;
      EFI_FILE_PROTOCOL* old = nullptr;
      if (!EFI_ERROR(root->Open(root, &old, name.data(), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
        old->Delete(old);
      }
      status = root->Open(root, file, name.data(), EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
      root->Close(root);
      return status;
    };
  }
  ShellFrontEnd shell(dxe);
  return shell.Run(fe);
}

std::vector<FW_BLOCK_REGION_ENTRY> RegionsOf(const imagebuilder::BoardLayout& layout) {
  const auto& d = layout.descriptor;
  const imagebuilder::FlashRegion* regions[] = {&d.descriptor, &d.bios, &d.me, &d.gbe, &d.pdr};
  std::vector<FW_BLOCK_REGION_ENTRY> rows;
  for (uint8_t type = 0; type < 5; ++type) {
    if (regions[type]->size == 0) continue;
    FW_BLOCK_REGION_ENTRY e{};
    e.Type = type;
    e.Base = layout.partBase + regions[type]->offset;
    e.Size = regions[type]->size;
    rows.push_back(e);
  }
  return rows;
}

// What the part did between two readings of its counters.
board::spi::PartCounters Since(const board::spi::PartCounters& a, const board::spi::PartCounters& b) {
  board::spi::PartCounters d;
  d.reads = b.reads - a.reads;
  d.bytes_read = b.bytes_read - a.bytes_read;
  d.programs = b.programs - a.programs;
  d.bytes_programmed = b.bytes_programmed - a.bytes_programmed;
  d.sector_erases = b.sector_erases - a.sector_erases;
  d.block_erases = b.block_erases - a.block_erases;
  d.chip_erases = b.chip_erases - a.chip_erases;
  d.status_writes = b.status_writes - a.status_writes;
  d.id_reads = b.id_reads - a.id_reads;
  d.ignored = b.ignored - a.ignored;
  d.busy_ns = b.busy_ns - a.busy_ns;
  d.power_cuts = b.power_cuts - a.power_cuts;
  return d;
}

}  // namespace

std::vector<BlockRange> ChangedBlocks(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                                      uint32_t base) {
  constexpr size_t kBlock = 0x1000;
  std::vector<BlockRange> ranges;
  const size_t size = std::min(before.size(), after.size());
  for (size_t at = 0; at < size; at += kBlock) {
    const size_t n = std::min(kBlock, size - at);
    if (std::memcmp(before.data() + at, after.data() + at, n) == 0) continue;
    const uint32_t address = base + static_cast<uint32_t>(at);
    if (!ranges.empty() && ranges.back().last + kBlock == address) {
      ranges.back().last = address;
    } else {
      ranges.push_back({address, address});
    }
  }
  return ranges;
}

std::string DescribeFrontEndEnd(const BoardFlashResult& result) {
  const std::string reset = result.boot_log.empty() ? std::string("a") : result.boot_log.front().reset;
  if (result.reset_by_final_action && result.front_end_exit == -1) {
    return "the BIOS reset the board (" + reset + " reset, the final action) before the front end returned";
  }
  std::string text = "front end exit: " + std::to_string(result.front_end_exit);
  if (result.reset_by_final_action) text += ", " + reset + " reset by the final action";
  return text;
}

std::string DescribeChangedBlocks(const std::vector<BlockRange>& ranges, size_t shown) {
  size_t blocks = 0;
  for (const auto& r : ranges) blocks += (r.last - r.first) / 0x1000 + 1;
  std::string text = std::to_string(blocks) + (blocks == 1 ? " block" : " blocks") + " of 4 KiB changed";
  for (size_t i = 0; i < ranges.size() && i < shown; ++i) {
    char range[40];
    if (ranges[i].first == ranges[i].last) {
      std::snprintf(range, sizeof range, "%08X", ranges[i].first);
    } else {
      std::snprintf(range, sizeof range, "%08X-%08X", ranges[i].first, ranges[i].last + 0xFFF);
    }
    text += (i == 0 ? ": " : ", ") + std::string(range);
  }
  if (ranges.size() > shown) text += ", ... (" + std::to_string(ranges.size() - shown) + " more ranges)";
  return text;
}

std::vector<BlockRange> UpdateDifferences(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& reference,
                                          int variant) {
  const auto layout = imagebuilder::BoardLayoutFor(variant);
  std::vector<BlockRange> kept;
  const auto ranges = ChangedBlocks(flash, reference, layout.partBase);
  // The variable store and its fault-tolerant-write areas, and the event
  // log, change with every boot.
  const auto moving = RunningAreas(variant);
  for (const auto& r : ranges) {
    for (uint32_t block = r.first;; block += 0x1000) {
      const bool boots = std::any_of(moving.begin(), moving.end(), [&](const auto& a) {
        return uint64_t{block} + 0x1000 > a.first && block < a.second;
      });
      if (!boots) {
        if (!kept.empty() && kept.back().last + 0x1000 == block) {
          kept.back().last = block;
        } else {
          kept.push_back({block, block});
        }
      }
      if (block == r.last) break;
    }
  }
  return kept;
}

BoardFlashResult RunBoardFlash(const BoardFlashOptions& options) {
  BoardFlashResult result;
  if (options.variant != 1 && options.variant != 2) {
    result.error = "the board variant is 1 or 2";
    return result;
  }
  const auto layout = imagebuilder::BoardLayoutFor(options.variant);
  std::vector<uint8_t> current = options.current_image;
  if (current.empty()) current = BuildVersionedImage(options.variant, "1.00.0");
  if (current.size() != layout.partSize || options.new_image.size() != layout.partSize) {
    result.error = "flash images must be " + std::to_string(layout.partSize) + " bytes";
    return result;
  }
  result.version_before = BiosVersionOf(current, options.variant);
  result.flash_before = current;
  // What the BIOS keeps of a secure hand-over across the reset.
  SecureImageStore store;

  enginepack::EnginePackage package;
  package.bios = options.new_image;
  package.ini = std::vector<uint8_t>(options.ini.begin(), options.ini.end());
  if (options.engine_module == "qFlash" || options.engine_module == "qFlashSec") {
    package = enginepack::ForEngine(options.engine_module, package);
  }
  const auto engineBytes = enginepack::BuildEngineImage(package);

  const auto shellFolder = std::filesystem::temp_directory_path() / ("board-flash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(shellFolder);
  if (options.packaged_front_end) {
    enginepack::FrontEndPackage frontEndPackage;
    frontEndPackage.rom = options.new_image;
    frontEndPackage.ini = package.ini;
    frontEndPackage.restrict_arguments = !options.allowed_arguments.empty();
    frontEndPackage.allowed_arguments = options.allowed_arguments;
    frontEndPackage.main_file_name = options.package_main_file_name;
    for (const auto& [name, data] : options.package_resources) frontEndPackage.resources.push_back({name, data});
    enginepack::WriteFile((shellFolder / "qFlash.efi").string(), enginepack::BuildFrontEndPackage(frontEndPackage));
  } else {
    enginepack::WriteFile((shellFolder / "qFlash.efi").string(), {'M', 'Z'});
    enginepack::WriteFile((shellFolder / "BIOS.bin").string(),
                          options.shell_image.empty() ? options.new_image : options.shell_image);
    // A shell run reads its settings from platform.ini beside the tool.
    const std::string& shellIni = options.platform_ini.empty() ? options.ini : options.platform_ini;
    enginepack::WriteFile((shellFolder / "platform.ini").string(), std::vector<uint8_t>(shellIni.begin(), shellIni.end()));
  }
  for (const auto& [name, data] : options.shell_files) {
    std::filesystem::create_directories((shellFolder / name).parent_path());
    enginepack::WriteFile((shellFolder / name).string(), data);
  }
  struct RemoveFolder {
    std::filesystem::path p;
    ~RemoveFolder() {
      std::error_code e;
      std::filesystem::remove_all(p, e);
    }
  } removeFolder{shellFolder};
  board::BoardConfig boardConfig;
  boardConfig.variant = options.variant;
  board::Board board(boardConfig);
  // The board's SPI part holds the running image: the processor starts from
  // it, and the firmware-block service writes it (so the flash window shows
  // every write at once).
  board::spi::FlashConfig flashConfig;
  flashConfig.primary = current;
  auto attached = board::spi::AttachFlash(board, flashConfig);
  SpiPartFlash flash(board.clock(), layout.partBase, attached->selected(), RegionsOf(layout));
  cores::ImageLoader loader(FIRMWARE_IMAGE_ROOT, board.host_bridge());
  cores::BootRunner runner(board, loader);
  // The platform outside the system: the variable store in the flash, the
  // setup utility, the event log, the ACPI tables (SMI_CMD among them), the
  // producers of the platform protocols (the chipset services image reads
  // the global NVS area), the silicon code and the boot manager.
  PlatformOptions platformOptions;
  platformOptions.flash = attached.get();
  BoardPlatform platform(board, runner, std::move(platformOptions));
  if (options.prepare) options.prepare(board, loader);
  cores::BootPlan plan;
  plan.source = cores::ModuleSource::Flash;  // the flash decides what runs
  plan.runBds = true;
  plan.keys = options.keys;
  const std::filesystem::path espCopy =
      options.esp_folder.empty() ? std::filesystem::path() : std::filesystem::path(options.esp_folder) / "EFI" / "Tamrik" / "qsflash.bin";
  gPowerCut = PowerCut{};
  gPowerCut.board = &board;
  gPowerCut.at = options.power_cut_at_program;
  platform.AddTo(plan);
  // The part's operations of the update: from the start of the update (the
  // first boot at the shell) to the end of the run.
  board::spi::PartCounters atUpdate;
  // Every boot: did it reach the shell? (A boot the flash does not start
  // ends before PEI with the reason.)
  std::vector<bool> reached;
  plan.afterPei = [&](cores::BootContext&) { reached.push_back(false); };
  // One dispatcher per boot; the first one served the update.
  std::vector<std::unique_ptr<ZapciDispatcher>> dispatchers;
  FrontEndResult frontEnd;
  bool ran = false;
  int secureRunBoot = -1;  // the boot (dispatcher) of the last run of a kept tool image
  std::string live;  // what the engine printed, also when a reset cut the boot short
  std::function<void(const std::string&)> console = [&](const std::string& text) {
    live += text;
    if (options.console) options.console(text);
  };
  plan.readyToBoot = [&](cores::BootContext& ctx) {
    if (!reached.empty()) reached.back() = true;
    // The boot target is the shell, which disarms the boot watchdog as
    // shells do (through the table entry platform drivers may hook).
    ctx.dxe->BootServices()->SetWatchdogTimer(0, 0, 0, nullptr);
    // The BIOS side: flash service and dispatcher (the platform published
    // the ACPI tables with SMI_CMD at the start of DXE).
    flash.Install(*ctx.smm);
    if (options.bios_ready) options.bios_ready(ctx);
    ZapciConfig config;
    config.flash_base = layout.partBase;
    config.flash_size = layout.partSize;
    config.bvdt_address = layout.Get(imagebuilder::area::kBvdt).base;
    config.secure_capsule = options.secure_platform;
    config.secure_store = &store;
    config.secure_mode_answer = options.esp_folder.empty() ? 0 : 1;
    if (options.vendor_id != 0) config.vendor_id = options.vendor_id;
    dispatchers.push_back(std::make_unique<ZapciDispatcher>(ctx.board, *ctx.smm, config));
    if (EFI_ERROR(dispatchers.back()->Start())) {
      result.error = "the ZAPCI dispatcher did not start";
      return;
    }
    if (ran) {
      // A later boot: the BIOS starts a kept signed tool image (the run after
      // a secure-flash reset); otherwise the boot only reports. A run that
      // reached the BIOS's final action is over, even though that reset
      // unwound it; one that lost power is started again.
      if (store.pending && secureRunBoot >= 0 && dispatchers[secureRunBoot]->completion().done) store.Take();
      if (store.on_esp && std::filesystem::exists(espCopy)) {
        // The image the hand-over left on the EFI system partition.
        store.image = enginepack::ReadFile(espCopy.string());
        store.pending = true;
        store.on_esp = false;
      }
      if (!store.pending) return;
      secureRunBoot = static_cast<int>(dispatchers.size()) - 1;
      if (++result.secure_runs == 1) {
        result.settings_variable_kept = platform.variables().view().Find(u"FlashINISettings", kFlashToolVariableGuid) != nullptr;
        result.command_variable_kept = platform.variables().view().Find(u"KorvelCommandData", kFlashToolVariableGuid) != nullptr;
      }
      result.secure_run_exit = -1;
      if (gPowerCut.at != 0 && result.secure_runs == 1) {
        gPowerCut.write = flash.protocol()->Write;
        flash.protocol()->Write = CuttingWrite;
        gPowerCut.armed = true;
      }
      std::function<void(const std::string&)> secureSink = [&](const std::string& text) {
        result.secure_console += text;
        if (console) console(text);
      };
      struct DisarmPowerCut {
        SpiPartFlash* flash;
        ~DisarmPowerCut() {
          if (gPowerCut.write != nullptr) flash->protocol()->Write = gPowerCut.write;
          gPowerCut.armed = false;
        }
      } disarm{&flash};
      FrontEndOptions fe;
      fe.engine_module = options.engine_module;
      fe.engine_bytes = store.image;
      fe.secure_run = true;
      fe.earlier_engine = options.engine_module == "qFlash";
      fe.command_line = u"qFlash.efi";
      fe.step_log = &result.secure_run_steps;
      const FrontEndResult secure = RunFrontEnd(*ctx.dxe, shellFolder, fe, &secureSink);
      // The run ended (a reset inside it unwinds past this line and leaves
      // the image for the next boot to try again).
      store.Take();
      result.secure_run_exit = secure.exit_code;
      if (!secure.error.empty()) result.error = secure.error;
      return;
    }
    ran = true;
    if (options.zapci_ready) options.zapci_ready(*dispatchers.back());
    atUpdate = flash.counters();
    if (options.flash_ready) options.flash_ready(flash);

    // The shell: the front end runs the engine on the packed image.
    FrontEndOptions fe;
    fe.engine_module = options.engine_module;
    fe.engine_bytes = engineBytes;
    fe.earlier_engine = options.engine_module == "qFlash";
    std::u16string line = options.packaged_front_end ? u"qFlash.efi" : u"qFlash.efi BIOS.bin";
    for (const auto& a : options.engine_args) line += u" " + std::u16string(a.begin(), a.end());
    fe.command_line = line;
    fe.step_log = &result.front_end_steps;
    fe.on_script = [&](const std::u16string& script) -> EFI_STATUS {
      result.scripts.push_back(script);
      if (options.on_script) options.on_script(script, shellFolder);
      return EFI_SUCCESS;
    };
    // The EFI system partition: a SATA disk's file system.
    std::unique_ptr<cores::HostVolume> esp;
    if (!options.esp_folder.empty()) {
      esp = std::make_unique<cores::HostVolume>(*ctx.dxe, options.esp_folder, u"ESP");
      OnSataDisk(*ctx.dxe, esp->Handle());
    }
    frontEnd = RunFrontEnd(*ctx.dxe, shellFolder, fe, &console, &result.opens);
    result.front_end_exit = frontEnd.exit_code;
    if (!frontEnd.error.empty()) result.error = frontEnd.error;
  };
  const uint64_t startNs = board.clock().now();
  auto records = runner.Run(plan, options.secure_platform ? 5 : 3);
  result.handed_over = store.stored != 0;
  if (!espCopy.empty() && std::filesystem::exists(espCopy)) result.esp_copy = enginepack::ReadFile(espCopy.string());
  result.power_cut = gPowerCut.happened;
  for (auto it = dispatchers.rbegin(); it != dispatchers.rend(); ++it) {
    if ((*it)->completion().done) {
      result.final_action = (*it)->completion().action;
      break;
    }
  }
  result.settings_variable_left = platform.variables().view().Find(u"FlashINISettings", kFlashToolVariableGuid) != nullptr;
  result.command_variable_left = platform.variables().view().Find(u"KorvelCommandData", kFlashToolVariableGuid) != nullptr;
  result.boots = static_cast<int>(records.size());
  if (!records.empty()) result.console = records.front().console;
  if (result.console.empty()) result.console = live;
  const ZapciDispatcher* zapci = dispatchers.empty() ? nullptr : dispatchers.front().get();
  result.reset_by_final_action = zapci != nullptr && zapci->completion().done && zapci->completion().action != 0 &&
                                 dispatchers.size() > 1;
  // The chipset side must really be there: a run on the dispatcher's
  // defaults would prove nothing about the chipset slots.
  if (!options.chipset_module.empty() && !records.empty()) {
    const auto& first = records.front();
    result.chipset_loaded = std::find(first.dxeDispatched.begin(), first.dxeDispatched.end(), options.chipset_module) !=
                            first.dxeDispatched.end();
    for (const auto& failed : first.dxeFailed) {
      if (failed.first == options.chipset_module) result.chipset_loaded = false;
    }
    if (!result.chipset_loaded && result.error.empty()) {
      result.error = "the chipset services image " + options.chipset_module + " did not start";
    }
  }
  result.counters.part = Since(atUpdate, flash.counters());
  result.counters.virtual_ns = board.clock().now() - startNs;
  // A run that left the board up: power-cycle it and boot once more.
  if (options.boot_again && ran && records.size() == 1 && records.back().outcome.completed()) {
    for (auto& record : runner.Run(plan, 1)) records.push_back(std::move(record));
  }
  for (size_t i = 0; i < records.size(); ++i) {
    BoardFlashBoot boot;
    boot.outcome = board::OutcomeKindName(records[i].outcome.kind);
    boot.message = records[i].outcome.message;
    boot.reset = board::ResetKindName(records[i].outcome.reset);
    boot.last_phase = records[i].lastPhase;
    boot.reached_shell = i < reached.size() && reached[i];
    boot.dispatch = records[i].dispatchLog;
    boot.problems = records[i].problems;
    result.boot_log.push_back(boot);
  }
  result.next_boot_reached_shell = result.boot_log.size() > 1 && result.boot_log[1].reached_shell;
  if (zapci) {
    result.calls = zapci->Calls();
    result.zapci_calls = result.calls.size();
    result.counters.smis = result.calls.size();
    for (const auto& c : result.calls) {
      char line[96];
      std::snprintf(line, sizeof line, "%02X:%02X(cl=%X)", c.function, static_cast<unsigned>(c.out.eax & 0xFF),
                    static_cast<unsigned>(c.in.ecx & 0xFF));
      result.zapci_trace.push_back(line);
    }
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(shellFolder)) {
    if (entry.is_regular_file()) {
      result.shell_files[std::filesystem::relative(entry.path(), shellFolder).generic_string()] =
          enginepack::ReadFile(entry.path().string());
    }
  }
  result.flash_after = flash.contents();
  result.version_after = BiosVersionOf(result.flash_after, options.variant);
  // Written: the flash holds the new image, or its whole version table (the
  // block written last; areas the BIOS protects keep the running board's
  // contents). A version text alone proves nothing: a table cut off while it
  // was written shows the new version over an unfinished update.
  const auto& bvdt = layout.Get(imagebuilder::area::kBvdt);
  const size_t bvdtAt = layout.OffsetOf(bvdt.base);
  const bool tableNew = result.flash_after.size() == options.new_image.size() &&
                        std::equal(options.new_image.begin() + bvdtAt, options.new_image.begin() + bvdtAt + bvdt.size,
                                   result.flash_after.begin() + bvdtAt);
  const bool written = SameOutsideRunningAreas(result.flash_after, options.new_image, options.variant) ||
                       (tableNew && !SameOutsideRunningAreas(result.flash_after, current, options.variant));
  if (!ran && result.error.empty()) result.error = "the board did not reach the shell";
  const bool frontEndOk = result.front_end_exit == kFrontEndSuccess || result.reset_by_final_action;
  const bool bootsAfter = !result.reset_by_final_action || result.next_boot_reached_shell;
  const bool chipsetOk = options.chipset_module.empty() || result.chipset_loaded;
  // A run of the kept tool image that refused or failed is no success, even
  // when an earlier run left the new version behind (-1: the run was ended
  // by a reset, the BIOS's final action or a power cut).
  const bool secureOk = result.secure_runs == 0 || result.secure_run_exit == -1 ||
                        result.secure_run_exit == kFrontEndSuccess;
  result.exit_code = (written && frontEndOk && bootsAfter && chipsetOk && secureOk) ? 0 : 1;
  return result;
}

}  // namespace scenario
