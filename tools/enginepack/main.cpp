// enginepack: builds the flash engine's byte image with its package blocks,
// or the shell front end's package file.
//
//   enginepack engine --bios FILE [--ini FILE] [--ec FILE] [--me FILE]
//                     [--oem-id FILE] [--cert FILE] [--pe ENGINE.efi]
//                     [--engine qFlashSec|qFlash] -o OUT
//     (--pe: the blocks go into that built engine file; else a minimal image;
//      --engine qFlash: the settings and EC blocks that engine requires are
//      added, empty, when not given)
//   enginepack frontend --rom FILE [--ini FILE] [--options TEXT]
//                     [--allow TEXT] [--name NAME] [--extra NAME=FILE]...
//                     [--resource NAME=FILE]... -o OUT
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "EnginePack.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: enginepack engine --bios FILE [--ini FILE] [--ec FILE] [--me FILE] [--oem-id FILE] [--cert FILE] [--pe ENGINE.efi]\n"
               "                  [--engine qFlashSec|qFlash] -o OUT\n"
               "       enginepack frontend --rom FILE [--ini FILE] [--options TEXT] [--allow TEXT] [--name NAME]\n"
               "                  [--extra NAME=FILE]... [--resource NAME=FILE]... -o OUT\n");
  return 2;
}

enginepack::FrontEndFile NamedFile(const std::string& arg) {
  const auto eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) throw std::invalid_argument("expected NAME=FILE, got " + arg);
  return {arg.substr(0, eq), enginepack::ReadFile(arg.substr(eq + 1))};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode != "engine" && mode != "frontend") return Usage();
  try {
    enginepack::EnginePackage engine;
    enginepack::FrontEndPackage frontEnd;
    std::string out;
    std::optional<enginepack::Bytes> pe;
    std::string module = "qFlashSec";
    for (int i = 2; i < argc; ++i) {
      const std::string opt = argv[i];
      if (i + 1 >= argc) {
        std::fprintf(stderr, "enginepack: %s needs a value\n", opt.c_str());
        return 2;
      }
      const std::string value = argv[++i];
      if (opt == "-o") out = value;
      else if (mode == "engine" && opt == "--bios") engine.bios = enginepack::ReadFile(value);
      else if (mode == "engine" && opt == "--ini") engine.ini = enginepack::ReadFile(value);
      else if (mode == "engine" && opt == "--ec") engine.ec = enginepack::ReadFile(value);
      else if (mode == "engine" && opt == "--me") engine.me = enginepack::ReadFile(value);
      else if (mode == "engine" && opt == "--oem-id") engine.oem_id = enginepack::ReadFile(value);
      else if (mode == "engine" && opt == "--cert") engine.bios_certificate = enginepack::ReadFile(value);
      else if (mode == "engine" && opt == "--pe") pe = enginepack::ReadFile(value);
      else if (mode == "engine" && opt == "--engine") module = value;
      else if (mode == "frontend" && opt == "--rom") frontEnd.rom = enginepack::ReadFile(value);
      else if (mode == "frontend" && opt == "--ini") frontEnd.ini = enginepack::ReadFile(value);
      else if (mode == "frontend" && opt == "--options") frontEnd.options = value;
      else if (mode == "frontend" && opt == "--allow") {
        frontEnd.allowed_arguments = value;
        frontEnd.restrict_arguments = true;
      } else if (mode == "frontend" && opt == "--name") frontEnd.main_file_name = value;
      else if (mode == "frontend" && opt == "--extra") frontEnd.extra_roms.push_back(NamedFile(value));
      else if (mode == "frontend" && opt == "--resource") frontEnd.resources.push_back(NamedFile(value));
      else {
        std::fprintf(stderr, "enginepack: unknown option %s\n", opt.c_str());
        return 2;
      }
    }
    if (out.empty()) return Usage();
    if (mode == "engine") engine = enginepack::ForEngine(module, engine);
    const auto bytes = mode == "frontend" ? enginepack::BuildFrontEndPackage(frontEnd)
                       : pe              ? enginepack::PackageEngineFile(*pe, engine)
                                         : enginepack::BuildEngineImage(engine);
    enginepack::WriteFile(out, bytes);
    std::printf("%s: %zu bytes\n", out.c_str(), bytes.size());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "enginepack: %s\n", e.what());
    return 1;
  }
}
