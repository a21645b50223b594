/*
 * Builds a complete simulated board in a temporary directory and runs a real binary against it.
 * The constructor creates the memory file, FPGA, PSU and clock server, and hooks the FPGA to every
 * clock step, so devices act only as simulated time moves. Runs find the board through the
 * environment that env() assembles from the paths of these parts. run() captures the child's
 * output, exit code and simulated duration. Teardown stops the clock thread first, because its
 * step callback uses the FPGA.
 */
#include "sim_board.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char **environ;

namespace {
bool is_board_setting(const char *entry)
{
  // The lengths 16 and 5 are those of the prefixes without their terminating zero, so any name
  // that starts this way matches.
  return strncmp(entry, "VOLTREFLASH_SIM_", 16) == 0 || strncmp(entry, "FAKE_", 5) == 0;
}
}  // namespace

SimBoard::SimBoard(uint8_t psu_segment, PsuMcuConfig config)
{
  // mkdtemp writes the final name into this array, so it has to be writable and not a pointer to a
  // literal.
  char pattern[] = "/tmp/psu-sim-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    throw std::runtime_error("cannot create board directory");
  }
  dir_ = pattern;
  memory_ = std::make_unique<SimMemory>(dir_ + "/mem", kFpgaBase);
  memory_->add_device(kFpgaBus, 0, 0, kFpgaBase);
  fpga_ = std::make_unique<FpgaSim>(*memory_);
  psu_ = std::make_unique<PsuMcuSim>(config);
  fpga_->attach(psu_segment, PsuMcuSim::kAddress, psu_.get());
  clock_ = std::make_unique<SimClockServer>(dir_ + "/clock");
  // The callback runs on the clock thread once start() is called, so the FPGA and the PSU have to
  // be in place before that.
  clock_->set_step([this](uint64_t before, uint64_t now) { fpga_->step(before, now); });
  clock_->start();
  char base[16];
  snprintf(base, sizeof(base), "%x", kFpgaBase);
  extra_env_.emplace_back("FAKE_LSPCI_MEMORY", base);
}

SimBoard::~SimBoard()
{
  clock_->stop();
  clock_.reset();
  // The FPGA was built on a reference to the memory, so it goes before the memory does.
  fpga_.reset();
  memory_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string SimBoard::write_file(const std::string &name, const std::vector<uint8_t> &bytes)
{
  std::string path = dir_ + "/" + name;
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    throw std::runtime_error("cannot write " + path);
  }
  if (!bytes.empty()) {
    fwrite(bytes.data(), 1, bytes.size(), file);
  }
  fclose(file);
  return path;
}

void SimBoard::set_env(const std::string &name, const std::string &value)
{
  for (auto &entry : extra_env_) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  extra_env_.emplace_back(name, value);
}

std::vector<std::pair<std::string, std::string>> SimBoard::env() const
{
  std::vector<std::pair<std::string, std::string>> vars = {
      {"VOLTREFLASH_SIM_MEM", memory_->path()},
      {"VOLTREFLASH_SIM_CLOCK", clock_->path()},
      {"VOLTREFLASH_SIM_SHM_DIR", dir_},
      {"VOLTREFLASH_SIM_DMIDECODE", PSU_FAKE_DMIDECODE},
      {"VOLTREFLASH_SIM_LSPCI", PSU_FAKE_LSPCI},
  };
  vars.insert(vars.end(), extra_env_.begin(), extra_env_.end());
  return vars;
}

void SimBoard::export_env() const
{
  for (const auto &[name, value] : env()) {
    setenv(name.c_str(), value.c_str(), 1);
  }
}

RunResult SimBoard::run(const std::string &binary, const std::vector<std::string> &args)
{
  std::vector<std::string> env_strings;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    if (!is_board_setting(*entry)) {
      env_strings.emplace_back(*entry);
    }
  }
  // Added after the inherited settings were filtered, so values left by export_env() or by another
  // board do not reach the child.
  for (const auto &[name, value] : env()) {
    env_strings.push_back(name + "=" + value);
  }
  std::vector<char *> envp;
  // Pointers are taken only once the vector is complete: growing it later could move the strings
  // and leave envp dangling.
  for (auto &text : env_strings) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings = {binary};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &text : arg_strings) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams share one pipe, which keeps their order. The duplicates lose close-on-exec, while
  // the original pipe ends close in the child.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const uint64_t start_ns = clock_->now_ns();
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end still open, the read loop below would never see the end of the
  // output.
  close(fds[1]);
  RunResult result;
  if (rc != 0) {
    close(fds[0]);
    result.output = "cannot start " + binary + ": " + strerror(rc);
    return result;
  }
  char chunk[4096];
  // Drains the pipe before waitpid, since a child blocked on a full pipe would never exit.
  for (;;) {
    ssize_t got = read(fds[0], chunk, sizeof(chunk));
    if (got > 0) {
      result.output.append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal is reported as 128 plus its number, so signal 9 gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.sim_ns = clock_->now_ns() - start_ns;
  return result;
}

std::vector<uint8_t> make_test_image(size_t blocks, uint8_t seed)
{
  std::vector<uint8_t> image(blocks * 16);
  uint8_t value = seed;
  for (auto &byte : image) {
    // Seed 0x5A (90) gives 90 * 13 + 7 = 1177, which is 0x99 in eight bits, then 0xCC. The
    // sequence repeats after 256 bytes, so block 16 equals block 0.
    value = static_cast<uint8_t>(value * 13 + 7);
    byte = value;
  }
  return image;
}
