// acpitables: writes the stand-in's ACPI tables as separate files for
// outside checks (iasl -d): rsdp.dat (2.0 form), rsdp1.dat (1.0 form),
// xsdt.dat, rsdt.dat, facp.dat, dsdt.dat, facs.dat.
//
//   acpitables [--base ADDRESS] -o DIRECTORY
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AcpiTables/AcpiTables.h"

int main(int argc, char** argv) {
  // Used when no --base is given. The addresses inside the written tables depend on it.
  std::uint64_t base = 0x7FF00000;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Checked before either branch steps to the next argument, so ++i cannot run past the end.
    if ((arg == "--base" || arg == "-o") && i + 1 >= argc) {
      std::fprintf(stderr, "acpitables: %s needs a value\n", arg.c_str());
      return 2;
    }
    if (arg == "--base") {
      char* end = nullptr;
      // Base 0 lets the prefix choose the number system, so 0x1000 and 4096 mean the same. Text
      // left after the number is refused.
      base = std::strtoull(argv[++i], &end, 0);
      if (!end || *end != '\0') {
        std::fprintf(stderr, "acpitables: bad address \"%s\"\n", argv[i]);
        return 2;
      }
    } else if (arg == "-o") {
      out = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--base ADDRESS] -o DIRECTORY\n", argv[0]);
      return 2;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: %s [--base ADDRESS] -o DIRECTORY\n", argv[0]);
    return 2;
  }
  try {
    std::vector<std::uint8_t> buffer(acpi_standin::AcpiTablesSize());
    acpi_standin::AcpiTablesLayout layout;
    // Throws on a base it cannot use, before the output directory is created.
    acpi_standin::BuildAcpiTables(base, buffer, {}, &layout);
    std::filesystem::create_directories(out);
    // Layout addresses are physical; subtracting the base gives the position in the buffer.
    auto write = [&](const char* name, std::uint64_t address, std::size_t size) {
      std::ofstream f(std::filesystem::path(out) / name, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(buffer.data() + (address - base)), static_cast<std::streamsize>(size));
      if (!f) throw acpi_standin::AcpiTablesError(std::string("cannot write ") + name);
    };
    // Reads the Length field at offset 4, low byte first. The top byte is widened to unsigned
    // before its shift, so it does not reach a sign bit.
    auto length = [&](std::uint64_t address) {
      const std::uint8_t* p = buffer.data() + (address - base) + 4;
      return static_cast<std::size_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    };
    // The root pointers have no Length at offset 4, so their fixed sizes of 36 and 20 bytes are
    // given.
    write("rsdp.dat", layout.rsdp20, 36);
    write("rsdp1.dat", layout.rsdp10, 20);
    write("xsdt.dat", layout.xsdt, length(layout.xsdt));
    write("rsdt.dat", layout.rsdt, length(layout.rsdt));
    write("facp.dat", layout.fadt, length(layout.fadt));
    write("dsdt.dat", layout.dsdt, length(layout.dsdt));
    write("facs.dat", layout.facs, length(layout.facs));
  } catch (const std::exception& e) {
    // Build and write failures end with 1, wrong usage with 2.
    std::fprintf(stderr, "acpitables: %s\n", e.what());
    return 1;
  }
  return 0;
}
