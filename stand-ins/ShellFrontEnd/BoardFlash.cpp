/*
 * Runs a whole firmware update on a simulated board and reports what came of it. RunBoardFlash
 * prepares the images and a temporary shell folder, then boots the board with a ready-to-boot hook
 * that installs the flash service, the ZAPCI dispatcher and the ACPI tables. The first time the
 * hook gets through that setup it also runs the front end with the engine; on later boots it stops
 * after the tables. The flash object and the dispatchers live outside the hook, so the results can
 * be gathered from them once the boots are over.
 */
#include "BoardFlash.h"

#include <Bvdt.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "AcpiTables/AcpiTables.h"
#include "BvdtFiller.h"
#include "EnginePack.h"
#include "FlashBlockStandIn.h"
#include "ShellFrontEnd.h"
#include "ZapciDispatcher.h"
#include "cores/BootRunner.h"
#include "cores/HostFileSystem.h"
#include <algorithm>
#include "imagebuilder/ImageBuilder.h"

namespace standin {
namespace {

EFI_GUID kAcpi20Guid = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
EFI_GUID kAcpi10Guid = {0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// The live console: every string the engine prints also goes to the sink.
std::function<void(const std::string&)>* gConsoleSink = nullptr;
EFI_TEXT_STRING gOriginalOutput = nullptr;
// Passes the text to the sink as narrow characters, without carriage returns and with '?' for
// anything beyond ASCII, then calls the saved output function, so the board's own console still
// gets the unchanged text. For example "é\r\n" reaches the sink as "?\n".
EFI_STATUS EFIAPI EchoOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, CHAR16* text) {
  if (gConsoleSink != nullptr && *gConsoleSink && text != nullptr) {
    std::string line;
    for (size_t i = 0; text[i] != 0; ++i) {
      if (text[i] != u'\r') line.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
    }
    (*gConsoleSink)(line);
  }
  return gOriginalOutput(self, text);
}

std::vector<FW_BLOCK_REGION_ENTRY> RegionsOf(const imagebuilder::BoardLayout& layout) {
  const auto& d = layout.descriptor;
  // The position in this array is the type number of the region: 0 for the descriptor up to 4 for
  // pdr. Reordering it would change the types reported.
  const imagebuilder::FlashRegion* regions[] = {&d.descriptor, &d.bios, &d.me, &d.gbe, &d.pdr};
  std::vector<FW_BLOCK_REGION_ENTRY> rows;
  for (uint8_t type = 0; type < 5; ++type) {
    // An empty region is left out but still uses up its number: without gbe, pdr keeps type 4.
    if (regions[type]->size == 0) continue;
    FW_BLOCK_REGION_ENTRY e{};
    e.Type = type;
    // The layout holds offsets within the flash part; the row needs the address at which the part
    // is mapped.
    e.Base = layout.partBase + regions[type]->offset;
    e.Size = regions[type]->size;
    rows.push_back(e);
  }
  return rows;
}

}  // namespace

std::vector<uint8_t> BuildVersionedImage(int variant, const std::string& version) {
  imagebuilder::FillerRegistry fillers;
  bvdt::Fields table;
  table.BiosVersion = version;
  table.ProductName = "RIZOVUZOZAD";
  bvdt::AddBvdtFiller(fillers, table);
  return imagebuilder::BuildBoardImage({variant, version}, fillers);
}

std::string BiosVersionOf(const std::vector<uint8_t>& image, int variant) {
  const auto layout = imagebuilder::BoardLayoutFor(variant);
  const auto& area = layout.Get(imagebuilder::area::kBvdt);
  const size_t at = layout.OffsetOf(area.base);
  // The size is checked before the signature is read, so a short image gives an empty version
  // instead of a read past its end.
  if (image.size() < at + BVDT_SIZE || std::memcmp(&image[at], BVDT_SIGNATURE, BVDT_SIGNATURE_LENGTH) != 0) return {};
  std::string text;
  // Stops at a zero byte or at the end of the field, so a version that fills the whole field needs
  // no terminator.
  for (size_t i = 0; i < BVDT_BIOS_VERSION_LENGTH && image[at + BVDT_BIOS_VERSION_OFFSET + i] != 0; ++i) {
    text.push_back(static_cast<char>(image[at + BVDT_BIOS_VERSION_OFFSET + i]));
  }
  return text;
}

BoardFlashResult RunBoardFlash(const BoardFlashOptions& options) {
  BoardFlashResult result;
  const auto layout = imagebuilder::BoardLayoutFor(options.variant);
  std::vector<uint8_t> current = options.current_image;
  if (current.empty()) current = BuildVersionedImage(options.variant, "1.00.0");
  // Both images must cover the whole part, since success is judged at the end by comparing the
  // full flash contents with the new image.
  if (current.size() != layout.partSize || options.new_image.size() != layout.partSize) {
    result.error = "flash images must be " + std::to_string(layout.partSize) + " bytes";
    return result;
  }
  result.version_before = BiosVersionOf(current, options.variant);

  // Created once and installed again on each boot, so what the engine writes is still there after
  // a reset.
  FlashBlockStandIn flash(layout.partBase, current, RegionsOf(layout));
  enginepack::EnginePackage package;
  package.bios = options.new_image;
  package.ini = std::vector<uint8_t>(options.ini.begin(), options.ini.end());
  const auto engineBytes = enginepack::BuildEngineImage(package);

  // The process id keeps test processes that run at the same time out of each other's folders.
  const auto shellFolder = std::filesystem::temp_directory_path() / ("board-flash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(shellFolder);
  if (options.packaged_front_end) {
    enginepack::FrontEndPackage frontEndPackage;
    frontEndPackage.rom = options.new_image;
    frontEndPackage.ini = package.ini;
    // An empty list means no restriction, not that every argument is refused.
    frontEndPackage.restrict_arguments = !options.allowed_arguments.empty();
    frontEndPackage.allowed_arguments = options.allowed_arguments;
    frontEndPackage.main_file_name = options.package_main_file_name;
    for (const auto& [name, data] : options.package_resources) frontEndPackage.resources.push_back({name, data});
    enginepack::WriteFile((shellFolder / "qFlash.efi").string(), enginepack::BuildFrontEndPackage(frontEndPackage));
  } else {
    // The image lies beside the front end as BIOS.bin here, so the tool's own file is only a
    // two-byte placeholder.
    enginepack::WriteFile((shellFolder / "qFlash.efi").string(), {'M', 'Z'});
    enginepack::WriteFile((shellFolder / "BIOS.bin").string(), options.new_image);
  }
  for (const auto& [name, data] : options.shell_files) {
    // A name may contain subfolders, which have to exist before the file is written.
    std::filesystem::create_directories((shellFolder / name).parent_path());
    enginepack::WriteFile((shellFolder / name).string(), data);
  }
  struct RemoveFolder {
    std::filesystem::path p;
    ~RemoveFolder() {
      std::error_code e;
      // The error_code overload reports failure without throwing, as a destructor should not
      // throw.
      std::filesystem::remove_all(p, e);
    }
  } removeFolder{shellFolder};
  board::Board board;
  cores::ImageLoader loader(FIRMWARE_IMAGE_ROOT, board.host_bridge());
  cores::BootRunner runner(board, loader);
  if (options.prepare) options.prepare(board, loader);
  cores::BootPlan plan;
  plan.runBds = true;
  // One dispatcher per boot; the first one served the update.
  std::vector<std::unique_ptr<ZapciDispatcher>> dispatchers;
  FrontEndResult frontEnd;
  bool ran = false;
  auto console = options.console;
  plan.readyToBoot = [&](cores::BootContext& ctx) {
    // The BIOS side: flash service, dispatcher, ACPI tables with SMI_CMD.
    flash.Install(*ctx.smm);
    if (options.bios_ready) options.bios_ready(ctx);
    ZapciConfig config;
    config.flash_base = layout.partBase;
    config.flash_size = layout.partSize;
    config.bvdt_address = layout.Get(imagebuilder::area::kBvdt).base;
    dispatchers.push_back(std::make_unique<ZapciDispatcher>(ctx.board, *ctx.smm, config));
    if (EFI_ERROR(dispatchers.back()->Start())) {
      result.error = "the ZAPCI dispatcher did not start";
      return;
    }
    EFI_BOOT_SERVICES* bs = ctx.dxe->BootServices();
    acpi_standin::AcpiTablesConfig acpi;
    const size_t size = acpi_standin::AcpiTablesSize(acpi);
    // With AllocateMaxAddress this is the highest address allowed on input, which keeps the tables
    // below 4 GB, and the address obtained on output.
    EFI_PHYSICAL_ADDRESS base = 0xFFFFFFFF;
    // Rounds up to whole pages: a size of 0x1001 gives 0x2000 / 0x1000 = 2 pages.
    if (EFI_ERROR(bs->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, (size + 0xFFF) / 0x1000, &base))) {
      result.error = "no memory for the ACPI tables";
      return;
    }
    auto* bytes = static_cast<uint8_t*>(ctx.board.memory().PhysicalToPointer(base, size));
    acpi_standin::AcpiTablesLayout where;
    acpi_standin::BuildAcpiTables(base, std::span<uint8_t>(bytes, size), acpi, &where);
    // 36 and 20 bytes are the lengths of the ACPI 2.0 and ACPI 1.0 root pointers.
    ctx.dxe->InstallConfigurationTable(&kAcpi20Guid, ctx.board.memory().PhysicalToPointer(where.rsdp20, 36));
    ctx.dxe->InstallConfigurationTable(&kAcpi10Guid, ctx.board.memory().PhysicalToPointer(where.rsdp10, 20));
    if (ran) return;  // the boot after the update only reports
    // Set before the front end starts, so a boot that follows a reset during the update does not
    // start it again.
    ran = true;

    // The shell: the front end runs the engine on the packed image.
    EFI_SYSTEM_TABLE* st = ctx.dxe->SystemTable();
    gConsoleSink = &console;
    // The original has to be saved before the hook goes in, because EchoOutput calls through it.
    gOriginalOutput = st->ConOut->OutputString;
    st->ConOut->OutputString = EchoOutput;
    struct Restore {
      EFI_SYSTEM_TABLE* st;
      // Runs however the hook is left, so the output function and the sink pointer do not stay
      // redirected after the front end.
      ~Restore() {
        if (gOriginalOutput != nullptr) st->ConOut->OutputString = gOriginalOutput;
        gConsoleSink = nullptr;
      }
    } restore{st};
    FrontEndOptions fe;
    fe.engine_module = options.engine_module;
    fe.engine_bytes = engineBytes;
    // The packaged front end carries the image itself; the plain one has to be given the file
    // name.
    std::u16string line = options.packaged_front_end ? u"qFlash.efi" : u"qFlash.efi BIOS.bin";
    // Widens character by character, which is correct for ASCII arguments only.
    for (const auto& a : options.engine_args) line += u" " + std::u16string(a.begin(), a.end());
    fe.command_line = line;
    // The shell's volume holds the front end's own file.
    cores::HostVolume volume(*ctx.dxe, shellFolder, u"SHELL");
    fe.device = volume.Handle();
    fe.tool_path = u"\\qFlash.efi";
    fe.current_directory = u"fs0:\\";
    fe.step_log = &result.front_end_steps;
    // The shell creates (or empties) the files the engine extracts, on
    // its own volume.
    fe.on_open = [&](const std::u16string& path, EFI_FILE_PROTOCOL** file) -> EFI_STATUS {
      // Recorded before the attempt, so opens that fail are listed as well.
      result.opens.push_back(path);
      EFI_FILE_PROTOCOL* root = nullptr;
      EFI_STATUS status = volume.Protocol()->OpenVolume(volume.Protocol(), &root);
      if (EFI_ERROR(status)) return status;
      std::u16string name = path;
      EFI_FILE_PROTOCOL* old = nullptr;
      if (!EFI_ERROR(root->Open(root, &old, name.data(), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
        // EFI_FILE_MODE_CREATE opens an existing file with its contents intact. Without the
        // delete, 10 new bytes over an old file of 100 would leave 90 old ones behind. Delete also
        // closes the handle.
        old->Delete(old);
      }
      status = root->Open(root, file, name.data(), EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
      root->Close(root);
      return status;
    };
    fe.on_script = [&](const std::u16string& script) -> EFI_STATUS {
      result.scripts.push_back(script);
      if (options.on_script) options.on_script(script, shellFolder);
      return EFI_SUCCESS;
    };
    ShellFrontEnd shell(*ctx.dxe);
    frontEnd = shell.Run(fe);
    result.front_end_exit = frontEnd.exit_code;
    // Copied only when there is text, so that an empty value does not wipe out an error recorded
    // earlier.
    if (!frontEnd.error.empty()) result.error = frontEnd.error;
  };
  const auto records = runner.Run(plan, 3);
  // The folder is listed before removeFolder deletes it on return.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(shellFolder)) {
    if (entry.is_regular_file()) {
      result.shell_files_after.push_back(std::filesystem::relative(entry.path(), shellFolder).generic_string());
    }
  }
  // Directory iteration has no fixed order; sorting makes the list comparable between runs.
  std::sort(result.shell_files_after.begin(), result.shell_files_after.end());
  result.boots = static_cast<int>(records.size());
  const ZapciDispatcher* zapci = dispatchers.empty() ? nullptr : dispatchers.front().get();
  // Needs a completed final action other than 0 and a second dispatcher, which exists only if
  // another boot reached the hook.
  result.reset_by_final_action = zapci != nullptr && zapci->completion().done && zapci->completion().action != 0 &&
                                 dispatchers.size() > 1;
  result.zapci_calls = zapci ? zapci->Calls().size() : 0;
  if (zapci) {
    for (const auto& c : zapci->Calls()) {
      char line[96];
      // Shows the function, then the low bytes of EAX and ECX: function 0x20 with EAX 0x1200 and
      // ECX 0x101 prints as "20:00(cl=1)".
      std::snprintf(line, sizeof line, "%02X:%02X(cl=%X)", c.function, static_cast<unsigned>(c.out.eax & 0xFF),
                    static_cast<unsigned>(c.in.ecx & 0xFF));
      result.zapci_trace.push_back(line);
    }
  }
  if (!records.empty()) result.console = records.front().console;
  result.version_after = BiosVersionOf(flash.contents(), options.variant);
  const bool written = flash.contents() == options.new_image;
  // Fills in a reason only when no more specific one was recorded.
  if (!ran && result.error.empty()) result.error = "the board did not reach the shell";
  // Identical flash contents are required in any case. Beyond that, either the front end reported
  // success or the final action reset the board.
  result.exit_code = (written && (result.front_end_exit == kFrontEndSuccess || result.reset_by_final_action)) ? 0 : 1;
  return result;
}

}  // namespace standin
