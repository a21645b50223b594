// psu-demo: runs the real voltreflash binary against the simulated board (FPGA engine
// and PSU) and shows the run: the tool's output, the frames the PSU received, the
// versions and the upgrade's simulated duration against the floor of its waits and polls.
//
//   psu-demo [IMAGE] [--mcu N] [--segment S] [--32] [--full] [--wire]
//
// Without IMAGE a 1 KiB demonstration image is used. --full lists every frame, --wire
// also lists every transfer the FPGA engine ran.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim_board.h"
#include "wait_floor.h"
#include "voltreflash.h"

namespace {

void usage(const char *name)
{
  fprintf(stderr, "usage: %s [IMAGE] [--mcu 0|1] [--segment S] [--32] [--full] [--wire]\n", name);
}

std::string hex_bytes(const std::vector<uint8_t> &bytes)
{
  std::string text;
  for (uint8_t byte : bytes) {
    char hex[4];
    snprintf(hex, sizeof(hex), "%02X ", byte);
    text += hex;
  }
  return text;
}

// Why the file cannot be an image for the PSU (empty: it can): a regular
// file no larger than the PSU holds. Checked before a byte is read, so a
// directory or an endless device is never read.
std::string image_problem(const std::string &path)
{
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) {
    return "cannot read " + path + ": no such file";
  }
  if (std::filesystem::is_directory(status)) {
    return path + " is a directory, not an image file";
  }
  if (!std::filesystem::is_regular_file(status)) {
    return path + " is not a regular file";
  }
  const auto size = std::filesystem::file_size(path, error);
  if (error) {
    return "cannot read " + path + ": " + error.message();
  }
  if (size > PSU_IMAGE_MAX_SIZE) {
    return path + " is " + std::to_string(size) + " bytes, more than the " + std::to_string(PSU_IMAGE_MAX_SIZE) +
           " bytes the PSU holds";
  }
  return {};
}

// A whole decimal number in [0, max]; false for anything else.
bool read_number(const char *text, int max, int *value)
{
  char *end = nullptr;
  errno = 0;
  const long number = strtol(text, &end, 10);
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || number > max) {
    return false;
  }
  *value = static_cast<int>(number);
  return true;
}

}  // namespace

int main(int argc, char **argv)
{
  std::string image_path;
  std::string mcu = "0";
  int segment = 3;
  bool use32 = false;
  bool full = false;
  bool wire = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--mcu" && i + 1 < argc) {
      mcu = argv[++i];
    } else if (arg == "--segment" && i + 1 < argc) {
      if (!read_number(argv[++i], 255, &segment)) {
        fprintf(stderr, "psu-demo: --segment takes a number from 0 to 255, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (arg == "--32") {
      use32 = true;
    } else if (arg == "--full") {
      full = true;
    } else if (arg == "--wire") {
      wire = true;
    } else if (arg == "-h" || arg == "--help") {
      usage(argv[0]);
      return 0;
    } else if (image_path.empty() && arg[0] != '-') {
      image_path = arg;
    } else {
      usage(argv[0]);
      return 2;
    }
  }
  std::string binary = use32 ? VOLTREFLASH32_PATH : VOLTREFLASH64_PATH;
  if (binary.empty()) {
    fprintf(stderr, "the 32-bit voltreflash was not built on this machine\n");
    return 2;
  }

  SimBoard board(static_cast<uint8_t>(segment & 0xFF));
  std::vector<uint8_t> image;
  if (image_path.empty()) {
    image = make_test_image(64);
    image_path = board.write_file("demo-image.bin", image);
  } else {
    const std::string problem = image_problem(image_path);
    if (!problem.empty()) {
      fprintf(stderr, "psu-demo: %s\n", problem.c_str());
      return 2;
    }
    std::ifstream in(image_path, std::ios::binary);
    if (!in) {
      fprintf(stderr, "psu-demo: cannot read %s\n", image_path.c_str());
      return 2;
    }
    // At most one byte more than accepted is read (the file may have grown).
    image.resize(PSU_IMAGE_MAX_SIZE + 1);
    in.read(reinterpret_cast<char *>(image.data()), static_cast<std::streamsize>(image.size()));
    image.resize(static_cast<size_t>(in.gcount()));
    if (image.size() > PSU_IMAGE_MAX_SIZE) {
      fprintf(stderr, "psu-demo: %s grew past the %d bytes the PSU holds while it was read\n", image_path.c_str(),
              PSU_IMAGE_MAX_SIZE);
      return 2;
    }
  }

  printf("== simulated board: chassis FPGA at 0b:00.0 BAR0 0x%08x, PSU at 0x58 on segment %d\n",
         SimBoard::kFpgaBase, segment);
  printf("== PSU versions: primary V%04x, secondary V%04x\n", board.psu().primary_version(),
         board.psu().secondary_version());
  printf("== running %s %s %d %s\n\n", binary.c_str(), image_path.c_str(), segment, mcu.c_str());
  fflush(stdout);
  RunResult run = board.run(binary, {image_path, std::to_string(segment), mcu});
  printf("%s\n\n== exit status %d\n", run.output.c_str(), run.exit_code);

  auto frames = board.psu().frames();
  printf("== frames received by the PSU: %zu\n", frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!full && frames.size() > 8 && i >= 4 && i + 3 < frames.size()) {
      if (i == 4) {
        printf("   ... %zu more ...\n", frames.size() - 7);
      }
      continue;
    }
    const PsuFrame &frame = frames[i];
    printf("   t=%8.3f s  %02X %s PEC %s\n", static_cast<double>(frame.time_ns) / 1e9, frame.command,
           hex_bytes(frame.data).c_str(), frame.pec_ok ? "ok" : "BAD");
  }
  printf("== status reads: %u\n", board.psu().status_reads());
  auto transcript = board.fpga().transcript();
  printf("== transfers run by the FPGA engine: %zu\n", transcript.size());
  if (wire) {
    for (const WireRecord &record : transcript) {
      printf("   %s\n", format_wire_record(record).c_str());
    }
  }
  printf("== PSU versions now: primary V%04x, secondary V%04x\n", board.psu().primary_version(),
         board.psu().secondary_version());
  bool image_ok = board.psu().image() == image;
  printf("== image held by the PSU %s the file (%zu bytes)\n", image_ok ? "matches" : "DIFFERS from",
         board.psu().image().size());

  // The floor of the flow's and the driver's own waits and polls, counted from the wire.
  const double floor_s = static_cast<double>(wait_floor_of(transcript).ms) / 1e3;
  const double sim_s = static_cast<double>(run.sim_ns) / 1e9;
  printf("== upgrade took %.3f s of simulated time; floor of the waits and polls %.3f s; ratio %.3f\n", sim_s,
         floor_s, floor_s > 0 ? sim_s / floor_s : 0.0);
  return run.exit_code;
}
