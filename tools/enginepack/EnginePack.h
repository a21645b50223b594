// Engine image and front-end package builder.
//
// The engine image is the byte image the engine's loaded-image protocol
// shows: a PE image whose last section carries the "$_QFLASH_*" package
// blocks (BIOS image, platform.ini, optional EC, ME, OEM id and certificate
// blocks). The front-end package is the shell front end's own file with
// its "$ROM_PACK", "$INI_PACK", "$EXT_PACK"/"$ROM_Pnn_" and "$EXT_RESRC"
// blocks, for runs in packaged mode.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace enginepack {

using Bytes = std::vector<uint8_t>;

struct EnginePackage {
  Bytes bios;                    // "$_QFLASH_BIOSIMG" (required)
  std::optional<Bytes> ini;      // "$_QFLASH_INI_IMG"
  std::optional<Bytes> ec;       // "$_QFLASH_EC_IMG_"
  std::optional<Bytes> me;       // "$_QFLASH_ME_IMG_"
  std::optional<Bytes> oem_id;   // "$_QFLASH_OEM_ID_"
  std::optional<Bytes> bios_certificate;  // "$_QFLASH_BIOSCER"
  std::optional<Bytes> pfat_header;       // "$_PFAT_HDR_IMG__"
  std::optional<Bytes> pfat_certificate;  // "$_PFAT_CER_IMG__"
};

// The package a deliverable loads with: the earlier engine ("qFlash")
// refuses to load without its settings and EC blocks, so they are added
// empty when the package has none; the current engine ("qFlashSec") needs
// only the BIOS. Throws std::invalid_argument for another name.
EnginePackage ForEngine(const std::string& module, EnginePackage package);

// The engine's byte image (a minimal PE whose file and memory layouts are
// the same). Throws std::invalid_argument for an empty BIOS.
Bytes BuildEngineImage(const EnginePackage& package);

// A built engine file (PE32 or PE32+) with the blocks appended to its last
// section, as a packaging step ships it.
Bytes PackageEngineFile(const Bytes& peFile, const EnginePackage& package);

// The bytes a loader shows for a PE file: every section at its address.
Bytes LoadedView(const Bytes& peFile);

struct FrontEndFile {
  std::string name;  // file name the engine extracts it under
  Bytes data;
};

struct FrontEndPackage {
  Bytes program = {'M', 'Z'};     // the front end's own code before the blocks
  Bytes rom;                      // "$ROM_PACK" image (required)
  std::string options;            // appended to the command line (< 48 chars)
  bool restrict_arguments = false;
  std::string allowed_arguments;  // blank-separated options (< 256 chars)
  std::optional<Bytes> ini;       // "$INI_PACK" settings text (stored rotated)
  std::string main_file_name;     // "$EXT_PACK" name of the main image
  std::vector<FrontEndFile> extra_roms;  // "$ROM_P01_", "$ROM_P02_", ...
  std::vector<FrontEndFile> resources;   // "$EXT_RESRC" entries
};

// The front end's file. Throws std::invalid_argument when a text or count
// does not fit its field.
Bytes BuildFrontEndPackage(const FrontEndPackage& package);

// Offset of the first occurrence of `signature` in `image` at or after
// `from`, or npos.
size_t FindSignature(const Bytes& image, const std::string& signature, size_t from = 0);

// Reads a whole file; throws std::runtime_error with the path on failure.
Bytes ReadFile(const std::string& path);

// Reads an input file of at most `max_bytes` that a user names: its type
// and size are checked before a byte is read (a directory, a device such as
// /dev/zero, or a file larger than accepted is refused), and no more than
// accepted is ever read. Throws std::runtime_error with a plain message
// naming the path.
Bytes ReadInputFile(const std::string& path, size_t max_bytes);
void WriteFile(const std::string& path, const Bytes& data);

}  // namespace enginepack
