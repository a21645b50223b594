// board-flash: one BIOS update on the simulated board through the shell
// front end, the flash engine and the ZAPCI dispatcher.
//
//   board-flash [--variant 1|2] [--current FILE] IMAGE [-- engine options]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BoardFlash.h"
#include "EnginePack.h"

// Exits with 2 when the arguments are wrong or a file can't be read; otherwise the exit code is
// the one RunBoardFlash reports.
int main(int argc, char** argv) {
  standin::BoardFlashOptions options;
  std::string image, currentPath;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    // The extra step moves past the separator, so the loop after this one starts at the first
    // engine option: "x.bin -- -all" leaves engine_args holding only "-all".
    if (a == "--") {
      ++i;
      break;
    }
    // An option given as the last word, with no value after it, fails the i + 1 test and ends in
    // the usage message. So does a second image name, because image is no longer empty.
    if (a == "--variant" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v != "1" && v != "2") {
        std::fprintf(stderr, "board-flash: --variant takes 1 or 2\n");
        return 2;
      }
      options.variant = v[0] - '0';
    } else if (a == "--current" && i + 1 < argc) {
      currentPath = argv[++i];
    } else if (!a.empty() && a[0] != '-' && image.empty()) {
      image = a;
    } else {
      std::fprintf(stderr, "usage: board-flash [--variant 1|2] [--current FILE] IMAGE [-- engine options]\n");
      return 2;
    }
  }
  for (; i < argc; ++i) options.engine_args.push_back(argv[i]);
  if (image.empty()) {
    std::fprintf(stderr, "usage: board-flash [--variant 1|2] [--current FILE] IMAGE [-- engine options]\n");
    return 2;
  }
  // Both files are read before the board starts, so an unreadable one ends the run with nothing
  // flashed.
  try {
    options.new_image = enginepack::ReadFile(image);
    if (!currentPath.empty()) options.current_image = enginepack::ReadFile(currentPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "board-flash: %s\n", e.what());
    return 2;
  }
  // Flushing after each piece shows the engine's progress at once even when stdout is a pipe.
  options.console = [](const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  };
  std::printf("== board-flash: variant %d, image %s\n", options.variant, image.c_str());
  const standin::BoardFlashResult r = standin::RunBoardFlash(options);
  std::printf("\n== boots: %d, ZAPCI calls: %zu, front end exit: %d%s\n", r.boots, r.zapci_calls, r.front_end_exit,
              r.reset_by_final_action ? ", reset by the final action" : "");
  if (std::getenv("BOARD_FLASH_TRANSCRIPT") != nullptr) std::printf("== console transcript:\n%s\n", r.console.c_str());
  std::printf("== front end:");
  for (const auto& t : r.front_end_steps) std::printf(" %s", t.c_str());
  std::printf("\n== ZAPCI:");
  for (const auto& t : r.zapci_trace) std::printf(" %s", t.c_str());
  std::printf("\n");
  std::printf("== BIOS version before: %s\n== BIOS version after:  %s\n", r.version_before.c_str(), r.version_after.c_str());
  if (!r.error.empty()) std::printf("== %s\n", r.error.c_str());
  bool wrote = false;
  for (const auto& t : r.zapci_trace) {
    // rfind with position 0 can match only at the start, so "15:" matches "15:00" but not "10:15".
    for (const char* w : {"15:", "51:", "50:", "48:", "4C:"}) wrote = wrote || t.rfind(w, 0) == 0;
  }
  if (r.exit_code != 0 && !wrote) {
    std::printf("== the engine ended before any write call (its flash command may not be in this build)\n");
  }
  std::printf("== update %s\n", r.exit_code == 0 ? "succeeded" : "failed");
  return r.exit_code;
}
