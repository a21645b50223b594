// mkimage: builds the flash image of a board variant.
//
//   mkimage --variant 1|2 [--version TEXT] [--modules LIST [--guid-root DIR]... | --no-modules] -o FILE
//           [--dump-dir DIR]
//
// Without --modules the image carries this build's deliverables of the
// variant (its module list and target images).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "DeviceMapFiller.h"
#ifdef MKIMAGE_HAVE_BVDT
#include "BvdtFiller.h"
#endif
#include "imagebuilder/ImageBuilder.h"
#include "imagebuilder/Modules.h"
#include <vector>

namespace {
// Returns the command line error code itself, so a caller can print the text and leave with a
// single return statement.
int Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s --variant 1|2 [--version TEXT] [--modules LIST [--guid-root DIR]... | --no-modules]\n"
               "          -o FILE [--dump-dir DIR]\n"
               "  --variant   board variant whose layout is built\n"
               "  --version   BIOS version text kept for the version table\n"
               "  --modules   module list (modules-v<N>.txt): its flash modules go into the volumes\n"
               "              (default: this build's list of the variant)\n"
               "  --guid-root folder whose GUID definitions the modules' dependency expressions name\n"
               "  --no-modules  no deliverables: the volumes hold only their identity files\n"
               "  -o          output file (16 MiB image)\n"
               "  --dump-dir  also write the descriptor, regions and volumes as files\n",
               argv0);
  return 2;
}
}  // namespace

// Runs in three stages: read the options, check that they fit together, then build and store the
// image. The exit code tells a calling script where it stopped: 2 for a command line error, 1 for
// a failed build or write, 0 for success or help. An option given twice keeps its last value,
// except --guid-root, which collects.
int main(int argc, char** argv) {
  imagebuilder::BuildOptions options;
  std::string output;
  std::string dumpDir;
  std::string moduleList;
  std::vector<std::filesystem::path> guidRoots;
  // A separate flag, because options.variant alone cannot show whether the user chose a board.
  bool haveVariant = false;
  bool noModules = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Captures i by reference, so taking a value also moves the loop past it. The next argument is
    // taken as it stands, even if it begins with a dash. Null means there was none, and the
    // message is already printed.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "mkimage: %s needs a value\n", arg.c_str());
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "--variant") {
      const char* v = value();
      if (!v) return Usage(argv[0]);
      if (std::strcmp(v, "1") == 0) options.variant = 1;
      else if (std::strcmp(v, "2") == 0) options.variant = 2;
      else {
        std::fprintf(stderr, "mkimage: unknown variant \"%s\" (1 or 2)\n", v);
        return 2;
      }
      haveVariant = true;
    } else if (arg == "--version") {
      const char* v = value();
      if (!v) return Usage(argv[0]);
      options.versionText = v;
    } else if (arg == "-o" || arg == "--output") {
      const char* v = value();
      if (!v) return Usage(argv[0]);
      output = v;
    } else if (arg == "--modules") {
      const char* v = value();
      if (!v) return Usage(argv[0]);
      moduleList = v;
    } else if (arg == "--guid-root") {
      const char* v = value();
      if (!v) return Usage(argv[0]);
      guidRoots.emplace_back(v);
    } else if (arg == "--no-modules") {
      noModules = true;
    } else if (arg == "--dump-dir") {
      const char* v = value();
      if (!v) return Usage(argv[0]);
      dumpDir = v;
    } else if (arg == "-h" || arg == "--help") {
      // The code returned by Usage is dropped here, since asking for help is no error.
      Usage(argv[0]);
      return 0;
    } else {
      std::fprintf(stderr, "mkimage: unknown option \"%s\"\n", arg.c_str());
      return Usage(argv[0]);
    }
  }
  if (!haveVariant || output.empty()) return Usage(argv[0]);
  // The roots are read only on the --modules path, so without a list they would have no effect.
  if (!guidRoots.empty() && moduleList.empty()) {
    std::fprintf(stderr, "mkimage: --guid-root serves --modules, which is missing\n");
    return 2;
  }
  if (noModules && !moduleList.empty()) {
    std::fprintf(stderr, "mkimage: --no-modules and --modules exclude each other\n");
    return 2;
  }

  try {
    imagebuilder::BoardLayout layout = imagebuilder::BoardLayoutFor(options.variant);
    imagebuilder::FillerRegistry fillers;
    // Fillers have to be registered before BuildImage, which takes the registry as its input.
    imagebuilder::AddDeviceMapFiller(fillers);
    if (!moduleList.empty()) {
      // With no --guid-root the catalogue is empty, so dependency expressions can then hold GUID
      // literals but no GUID names.
      imagebuilder::AddModuleFillers(fillers, imagebuilder::ReadModuleList(moduleList),
                                     imagebuilder::GuidCatalogue::Scan(guidRoots));
    } else if (!noModules) {
      imagebuilder::AddBuildTreeModules(fillers, options.variant);
    }
#ifdef MKIMAGE_HAVE_BVDT
    // A version given on the command line goes into the BIOS version table,
    // which is where the flash tool and the BIOS read the version from.
    if (!options.versionText.empty()) {
      bvdt::Fields table;
      table.BiosVersion = options.versionText;
      table.ProductName = "RIZOVUZOZAD";
      bvdt::AddBvdtFiller(fillers, table);
    }
#endif
    imagebuilder::Bytes image = imagebuilder::BuildImage(layout, options, fillers);
    // An unchanged image is left alone (its time stamp too, so nothing that
    // depends on it is rebuilt).
    {
      std::ifstream old(output, std::ios::binary);
      if (old) {
        imagebuilder::Bytes current((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
        if (current == image) {
          // The parts are still written, as the dump folder may be new or hold files of another
          // image.
          if (!dumpDir.empty()) imagebuilder::WriteImageParts(layout, image, dumpDir);
          return 0;
        }
      }
    }
    // Write beside the target and rename, so a failed write never leaves a
    // truncated image in place of an existing one.
    const std::string temporary = output + ".partial";
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // Closing flushes the buffered bytes, so the check below has to come after it. The stream
    // state then covers a failed open, write or flush alike.
    out.close();
    std::error_code ec;
    if (!out) {
      std::filesystem::remove(temporary, ec);
      std::fprintf(stderr, "mkimage: cannot write %s\n", output.c_str());
      return 1;
    }
    // The suffix is appended to the full output path, so both names lie in the same folder and the
    // rename need not copy data between file systems.
    std::filesystem::rename(temporary, output, ec);
    if (ec) {
      std::filesystem::remove(temporary, ec);
      std::fprintf(stderr, "mkimage: cannot write %s\n", output.c_str());
      return 1;
    }
    // Reached only once the new image is in place: an exception from here gives exit code 1 but
    // leaves that image.
    if (!dumpDir.empty()) imagebuilder::WriteImageParts(layout, image, dumpDir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mkimage: %s\n", e.what());
    return 1;
  }
  return 0;
}
