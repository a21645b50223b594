// boardsim: the main command of the simulated board.
//
// Each subcommand is a program of its own in the same bin directory; boardsim
// finds it beside itself and runs it with the user's arguments, so every tool
// stays usable on its own and boardsim is the one door a user needs.
//
//   boardsim image --variant 1|2 [--version TEXT] -o FILE   build a BIOS flash image
//   boardsim boot [--variant 1|2] [--tpm 1.2|2.0] [IMAGE]    boot the board from a flash image
//   boardsim psu-upgrade [IMAGE] [options]                   PSU upgrade on the simulators
//   boardsim demo                                            the default demonstration
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Subcommand {
  const char* name;
  const char* program;  // sibling executable
  const char* summary;
};

constexpr Subcommand kSubcommands[] = {
    {"image", "mkimage", "build a 16 MiB BIOS flash image for a board variant"},
    {"boot", "board-boot", "boot the simulated board from a flash image and show what ran: boot [--variant 1|2] [--tpm 1.2|2.0] [IMAGE]"},
    {"flash", "board-flash", "update the BIOS of the simulated board from the shell: flash [--variant 1|2] [--engine qFlashSec|qFlash] IMAGE [-- engine options]"},
    {"psu-upgrade", "psu-demo", "upgrade a PSU's firmware with voltreflash on the FPGA and PSU simulators"},
};

fs::path SelfDirectory() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(".") : self.parent_path();
}

// Runs program with args and returns its exit status (127 when it cannot run).
int Run(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string path = program.string();
  argv.push_back(path.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("boardsim: fork");
    return 127;
  }
  if (pid == 0) {
    execv(path.c_str(), argv.data());
    std::fprintf(stderr, "boardsim: cannot run %s: %s\n", path.c_str(), std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void Usage(FILE* out) {
  std::fprintf(out, "usage: boardsim <command> [arguments]\n\ncommands:\n");
  for (const auto& s : kSubcommands) std::fprintf(out, "  %-12s %s\n", s.name, s.summary);
  std::fprintf(out, "  %-12s %s\n", "demo", "run the default demonstration");
  std::fprintf(out, "\n'boardsim <command> --help' shows a command's own options.\n");
}

void Banner(const char* text) {
  std::printf("\n==== %s ====\n", text);
}

int Demo(const fs::path& dir) {
  fs::path work = fs::temp_directory_path() / ("boardsim-demo-" + std::to_string(getpid()));
  std::error_code ec;
  fs::create_directories(work, ec);
  int failures = 0;
  for (const char* variant : {"1", "2"}) {
    Banner((std::string("BIOS flash image, board variant ") + variant).c_str());
    fs::path out = work / (std::string("board-v") + variant + ".bin");
    int rc = Run(dir / "mkimage", {"--variant", variant, "--version", "1.00.0", "-o", out.string()});
    if (rc == 0) {
      std::printf("built %s (%ju bytes)\n", out.c_str(), static_cast<uintmax_t>(fs::file_size(out, ec)));
    } else {
      ++failures;
    }
  }
  for (const char* variant : {"1", "2"}) {
    Banner((std::string("Boot from the flash, board variant ") + variant).c_str());
    if (Run(dir / "board-boot", {"--variant", variant, (work / (std::string("board-v") + variant + ".bin")).string()}) != 0) {
      ++failures;
    }
  }
  for (const char* variant : {"1", "2"}) {
    Banner((std::string("BIOS update from the shell: flash tool engine through ZAPCI, board variant ") + variant).c_str());
    fs::path newer = work / (std::string("board-v") + variant + "-1.01.0.bin");
    if (Run(dir / "mkimage", {"--variant", variant, "--version", "1.01.0", "-o", newer.string()}) != 0 ||
        Run(dir / "board-flash", {"--variant", variant, newer.string()}) != 0) {
      ++failures;
    }
  }
  Banner("PSU firmware upgrade through the chassis FPGA");
  if (Run(dir / "psu-demo", {}) != 0) ++failures;
  fs::remove_all(work, ec);
  Banner(failures == 0 ? "demonstration finished" : "demonstration FAILED");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") ||
      !std::strcmp(argv[1], "help")) {
    Usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const fs::path dir = SelfDirectory();
  const std::string command = argv[1];
  if (command == "demo") return Demo(dir);
  for (const auto& s : kSubcommands) {
    if (command == s.name) return Run(dir / s.program, std::vector<std::string>(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "boardsim: unknown command '%s'\n\n", command.c_str());
  Usage(stderr);
  return 2;
}
