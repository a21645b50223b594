// The outside check of a store the service filled: UEFIExtract (uefitool-cli)
// parses the board's whole flash image, with the NV-storage volume's "$VSS"
// store full of live and replaced variables, without a complaint and lists
// the store's variables.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ServiceFixture.h"

namespace varsvc::test {
namespace {

// Returns stdout and stderr as one text and drops the exit status, so the caller judges by the
// output alone. A pipe that cannot be opened also gives text, which fails a check for silence.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "cannot run " + command;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

class OutsideCheck : public ::testing::TestWithParam<int> {};

TEST_P(OutsideCheck, UefiExtractParsesAnImageWithAFullStore) {
#ifndef UEFIEXTRACT
  GTEST_SKIP() << "UEFIExtract not found (Debian package uefitool-cli)";
#else
  ServiceBoard sb(GetParam());
  uint32_t room = 0;
  sb.Boot([&](cores::BootContext& ctx) {
    ASSERT_EQ(ServiceBoard::Set(ctx, u"Setup", std::vector<uint8_t>(GetParam() == 1 ? 4248 : 4176, 0)), EFI_SUCCESS);
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(ServiceBoard::Set(ctx, u"Boot000" + std::u16string(1, u'A' + i), std::vector<uint8_t>(100, i)), EFI_SUCCESS);
    }
    // Replaced copies until the next one would not fit.
    std::vector<uint8_t> data(2000, 0);
    for (;;) {
      const auto scan = ScanVssStore(sb.service->StoreBytes());
      room = scan.size - scan.end;
      // One more copy takes a 60-byte header, 12 bytes of name and 2000 of data, 2072 in all, so
      // stopping below 2100 means each write made here had room.
      if (room < 2100) break;
      data[0]++;
      ASSERT_EQ(ServiceBoard::Set(ctx, u"Churn", data), EFI_SUCCESS);
    }
  });
  // A failed ASSERT inside the lambda leaves only the lambda; if a Churn write failed, room is
  // still 2100 or more and the test stops here.
  ASSERT_LT(room, 2100u);
  // Without a rewrite the replaced copies are still in the store for the parser to walk over.
  ASSERT_EQ(sb.service->reclaims(), 0u);
  const auto dir = std::filesystem::temp_directory_path() / ("vss-full-v" + std::to_string(GetParam()) + "-" +
                                                             std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto image = dir / "image.bin";
  {
    const auto contents = sb.flash->selected().contents();
    // The temporary stream is flushed and closed at the end of this statement, before the tool
    // opens the file.
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()), contents.size());
  }
  const std::string messages = RunCommand("cd " + dir.string() + " && " + UEFIEXTRACT + std::string(" image.bin report"));
  EXPECT_TRUE(messages.empty()) << "UEFIExtract reported problems:\n" << messages;
  std::ifstream reportFile(dir / "image.bin.report.txt");
  ASSERT_TRUE(reportFile.good()) << messages;
  const std::string report((std::istreambuf_iterator<char>(reportFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(report.find("VSS store"), std::string::npos);
  EXPECT_NE(report.find("Setup"), std::string::npos) << "the store's variables are listed";
  EXPECT_NE(report.find("Churn"), std::string::npos);
  // A failed EXPECT still gets here; a failed ASSERT returns earlier and leaves the directory in
  // place.
  std::filesystem::remove_all(dir);
#endif
}

INSTANTIATE_TEST_SUITE_P(Variants, OutsideCheck, ::testing::Values(1, 2), VariantName);

}  // namespace
}  // namespace varsvc::test
