/*
 * Turns in-memory images and settings into two kinds of byte file and moves bytes to and from
 * disk. An engine package is first flattened into an ordered block list, which the engine_test
 * builder then lays out in a fresh image or inside an existing PE file. A front-end package is
 * written here directly, block after block onto one growing buffer, with small helpers filling
 * fields at offsets from each block's start. No state is kept between calls. A missing BIOS or
 * ROM, or a text too long for its field, raises std::invalid_argument; a file that cannot be
 * opened raises std::runtime_error.
 */
#include "EnginePack.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "EngineImageBuilder.h"

namespace enginepack {
namespace {

// Writes little-endian whatever the host: 322 (0x142) becomes 42 01 00 00. The four bytes must
// already exist, since indexing does not grow the vector.
void Put32(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(Bytes& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void PutText(Bytes& out, size_t at, size_t field, const std::string& text, const char* what) {
  // Using >= keeps at least one zero byte after the text, because callers zero-fill the head
  // first: a 48-byte field takes at most 47 characters.
  if (text.size() >= field) throw std::invalid_argument(std::string(what) + " does not fit its field");
  std::memcpy(&out[at], text.data(), text.size());
}
uint32_t Size32(size_t n, const char* what) {
  // The size fields are 32 bits wide, so a larger count is refused here instead of being silently
  // cut by the cast.
  if (n > 0xFFFFFFFFu) throw std::invalid_argument(std::string(what) + " is larger than 4 GiB");
  return static_cast<uint32_t>(n);
}

}  // namespace

namespace {
std::vector<engine_test::PackageBlockLayout> BlocksOf(const EnginePackage& package) {
  if (package.bios.empty()) throw std::invalid_argument("the engine image needs a BIOS image");
  std::vector<engine_test::PackageBlockLayout> blocks;
  auto add = [&](const char* signature, const std::optional<Bytes>& data) {
    // Presence decides, not length: an optional that holds an empty vector still gets a block of
    // size zero, which ForEngine relies on.
    if (data) blocks.push_back(engine_test::Block(signature, *data));
  };
  blocks.push_back(engine_test::Block("$_QFLASH_BIOSIMG", package.bios));
  add("$_QFLASH_INI_IMG", package.ini);
  add("$_QFLASH_EC_IMG_", package.ec);
  add("$_QFLASH_ME_IMG_", package.me);
  add("$_QFLASH_OEM_ID_", package.oem_id);
  add("$_QFLASH_BIOSCER", package.bios_certificate);
  add("$_PFAT_HDR_IMG__", package.pfat_header);
  add("$_PFAT_CER_IMG__", package.pfat_certificate);
  return blocks;
}
}  // namespace

// The package is taken by value, so the caller's copy stays as it was, and blocks already given
// are kept.
EnginePackage ForEngine(const std::string& module, EnginePackage package) {
  if (module == "qFlash") {
    if (!package.ini) package.ini = Bytes();
    if (!package.ec) package.ec = Bytes();
  } else if (module != "qFlashSec") {
    throw std::invalid_argument("unknown engine " + module + " (qFlashSec or qFlash)");
  }
  return package;
}

Bytes BuildEngineImage(const EnginePackage& package) {
  engine_test::EngineImageLayout layout;
  layout.Blocks = BlocksOf(package);
  return engine_test::BuildEngineImage(layout);
}

Bytes PackageEngineFile(const Bytes& peFile, const EnginePackage& package) {
  // The BIOS check in BlocksOf throws before the PE file is handed on.
  auto blocks = BlocksOf(package);
  return engine_test::PackageIntoPeImage(peFile, blocks);
}

Bytes LoadedView(const Bytes& peFile) { return engine_test::LoadPeImage(peFile); }

// Each block notes its start as an offset before resizing; a pointer would dangle once the vector
// reallocates.
Bytes BuildFrontEndPackage(const FrontEndPackage& package) {
  if (package.rom.empty()) throw std::invalid_argument("the front-end package needs a ROM image");
  Bytes out = package.program;
  // $ROM_PACK: 322-byte head, then the image.
  {
    const size_t at = out.size();
    // 322 is the 66 bytes up to the allowed-arguments text plus its 256-byte field. The zero fill
    // also terminates both texts.
    out.resize(at + 322, 0);
    std::memcpy(&out[at], "$ROM_PACK", 9);
    Put32(out, at + 9, 322);
    Put32(out, at + 13, Size32(package.rom.size(), "ROM image"));
    PutText(out, at + 17, 48, package.options, "package options");
    out[at + 65] = package.restrict_arguments ? 1 : 0;
    PutText(out, at + 66, 256, package.allowed_arguments, "allowed arguments");
    out.insert(out.end(), package.rom.begin(), package.rom.end());
  }
  if (package.ini) {
    const size_t at = out.size();
    out.resize(at + 17, 0);
    std::memcpy(&out[at], "$INI_PACK", 9);
    Put32(out, at + 9, 17);
    Put32(out, at + 13, Size32(package.ini->size(), "settings text"));
    // Rotates each byte left by one: 'A' (41h) becomes 82h, and 82h becomes 05h as its top bit
    // wraps to bit 0. The cast drops the bit shifted past the byte.
    for (uint8_t b : *package.ini) out.push_back(static_cast<uint8_t>((b << 1) | (b >> 7)));  // read back rotated right
  }
  // Extra ROMs alone also bring this block; with no main name, only the terminating zero is
  // written for it.
  if (!package.main_file_name.empty() || !package.extra_roms.empty()) {
    // The limit keeps the number in each signature at two digits, so the signature stays nine
    // bytes long.
    if (package.extra_roms.size() > 98) throw std::invalid_argument("at most 98 extra ROM files");
    const size_t at = out.size();
    out.resize(at + 14, 0);
    std::memcpy(&out[at], "$EXT_PACK", 9);
    // The count includes the main image: two extra ROMs give 3.
    out[at + 13] = static_cast<uint8_t>(package.extra_roms.size() + 1);
    out.insert(out.end(), package.main_file_name.begin(), package.main_file_name.end());
    out.push_back(0);
    for (size_t i = 0; i < package.extra_roms.size(); ++i) {
      const auto& file = package.extra_roms[i];
      const size_t b = out.size();
      // This head varies with the name: 17 fixed bytes, the name and its zero. "second.bin" gives
      // 17 + 10 + 1 = 28, so the data starts at b + 28.
      const uint32_t head = Size32(17 + file.name.size() + 1, "file name");
      out.resize(b + head, 0);
      const unsigned nn = static_cast<unsigned>(i + 1);  // 1..98
      const std::string signature = std::string("$ROM_P") + char('0' + nn / 10) + char('0' + nn % 10) + "_";
      std::memcpy(&out[b], signature.data(), 9);
      Put32(out, b + 9, head);
      Put32(out, b + 13, Size32(file.data.size(), "extra ROM"));
      std::memcpy(&out[b + 17], file.name.data(), file.name.size());
      out.insert(out.end(), file.data.begin(), file.data.end());
    }
  }
  for (const auto& resource : package.resources) {
    const size_t at = out.size();
    out.resize(at + 64, 0);
    // This signature is ten bytes, not nine, so the fields after it sit at other offsets than in
    // the blocks above.
    std::memcpy(&out[at], "$EXT_RESRC", 10);
    Put16(out, at + 10, 0x55AA);
    Put32(out, at + 12, Size32(resource.data.size(), "resource"));
    PutText(out, at + 16, 48, resource.name, "resource name");
    out.insert(out.end(), resource.data.begin(), resource.data.end());
  }
  return out;
}

size_t FindSignature(const Bytes& image, const std::string& signature, size_t from) {
  if (signature.empty() || image.size() < signature.size()) return std::string::npos;
  for (size_t i = from; i + signature.size() <= image.size(); ++i) {
    if (std::memcmp(&image[i], signature.data(), signature.size()) == 0) return i;
  }
  return std::string::npos;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // An empty file gives an empty vector, not an error.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes ReadInputFile(const std::string& path, size_t max_bytes) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) throw std::runtime_error("cannot read " + path + ": no such file");
  if (std::filesystem::is_directory(status)) throw std::runtime_error(path + " is a directory, not a file");
  if (!std::filesystem::is_regular_file(status)) throw std::runtime_error(path + " is not a regular file");
  const auto size = std::filesystem::file_size(path, error);
  if (error) throw std::runtime_error("cannot read " + path + ": " + error.message());
  if (size > max_bytes) {
    throw std::runtime_error(path + " is " + std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes) +
                             " bytes accepted");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // One byte more than accepted is asked for: a file that grew is refused.
  Bytes data(max_bytes + 1);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Reaching the end before the buffer is full sets the stream's fail bit. That is the normal case
  // here, so the byte count is used and the stream state is not tested.
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > max_bytes) throw std::runtime_error(path + " grew past " + std::to_string(max_bytes) + " bytes while it was read");
  return data;
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace enginepack
