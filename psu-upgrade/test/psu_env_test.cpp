// Where the tool finds the programs it runs: lspci comes from the first system folder that
// holds it, never from the search path, and a missing one names every folder looked in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "psu_env.h"

namespace {

namespace fs = std::filesystem;

// What a case puts under the name lspci: an empty file with the execute bits, the same file
// without them, or a directory. Only the first may be picked by the lookup.
enum class Entry { Program, NotExecutable, Folder };

struct Placed {
  const char *folder;  // under the test root, e.g. "/usr/sbin"
  Entry entry;
};

// One row of the lookup table. The order of placed is the order of creation, and the rows with
// several programs list them in reverse of the expected search order, so creation order cannot
// explain a pass.
struct LookupCase {
  const char *name;
  std::vector<Placed> placed;
  const char *found_in;  // nullptr: none has it
};

void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.name; }

// Gives each test its own temporary folder to act as the system root. The root, the environment
// and what the reload reads are process-wide, so TearDown puts them back for the next test.
class SystemRootTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/psu-root-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    saved_path_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
    // Cleared before the reload, because a simulator program named in the caller's environment
    // would otherwise answer in place of the folder lookup.
    unsetenv("VOLTREFLASH_SIM_LSPCI");
    psu_env_reload();
  }
  void TearDown() override
  {
    setenv("PATH", saved_path_.c_str(), 1);
    psu_env_set_system_root("");
    psu_env_reload();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Creates the folder below root_ and puts the entry in it. A failed ASSERT here leaves only this
  // helper, and the calling test runs on.
  void place(const Placed &p)
  {
    const fs::path dir = root_ + p.folder;
    fs::create_directories(dir);
    const fs::path file = dir / "lspci";
    if (p.entry == Entry::Folder) {
      fs::create_directory(file);
      return;
    }
    // The file stays empty since no test runs it; only the mode matters. 0644 has no execute bit,
    // which makes the NotExecutable entry.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, p.entry == Entry::Program ? 0755 : 0644);
    ASSERT_GE(fd, 0) << file;
    close(fd);
  }
  std::string root_;
  std::string saved_path_;
};

class LspciLookupTest : public SystemRootTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LspciLookupTest, FirstSystemFolderHoldingItWins)
{
  const LookupCase &c = GetParam();
  for (const Placed &p : c.placed) {
    place(p);
  }
  // A search path that holds an lspci must not matter.
  fs::create_directories(root_ + "/usr/local/bin");
  place(Placed{"/usr/local/bin", Entry::Program});
  // PATH names a folder with a usable lspci, so a lookup that followed it would succeed in
  // NoneHasIt and OnlyUnusableOnes and fail their ASSERT_FALSE.
  setenv("PATH", (root_ + "/usr/local/bin").c_str(), 1);
  psu_env_set_system_root(root_);

  std::string path;
  std::string searched;
  const bool found = psu_find_lspci(&path, &searched);
  if (c.found_in != nullptr) {
    ASSERT_TRUE(found) << searched;
    EXPECT_EQ(path, root_ + c.found_in + "/lspci");
  } else {
    ASSERT_FALSE(found) << path;
    // The whole string is compared, which fixes the four folders, their order and the separator.
    EXPECT_EQ(searched, root_ + "/usr/bin, " + root_ + "/usr/sbin, " + root_ + "/sbin, " + root_ + "/bin");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LspciLookupTest,
    ::testing::Values(
        LookupCase{"NoneHasIt", {}, nullptr},
        LookupCase{"OnlyBin", {{"/bin", Entry::Program}}, "/bin"},
        LookupCase{"OnlySbin", {{"/sbin", Entry::Program}}, "/sbin"},
        LookupCase{"UsrBinBeforeAllOthers",
                   {{"/bin", Entry::Program}, {"/sbin", Entry::Program}, {"/usr/sbin", Entry::Program},
                    {"/usr/bin", Entry::Program}},
                   "/usr/bin"},
        LookupCase{"UsrSbinBeforeSbinAndBin",
                   {{"/bin", Entry::Program}, {"/sbin", Entry::Program}, {"/usr/sbin", Entry::Program}},
                   "/usr/sbin"},
        LookupCase{"SbinBeforeBin", {{"/bin", Entry::Program}, {"/sbin", Entry::Program}}, "/sbin"},
        LookupCase{"NotExecutableIsPassedOver",
                   {{"/usr/bin", Entry::NotExecutable}, {"/bin", Entry::Program}},
                   "/bin"},
        LookupCase{"FolderOfThatNameIsPassedOver", {{"/usr/bin", Entry::Folder}, {"/sbin", Entry::Program}}, "/sbin"},
        LookupCase{"OnlyUnusableOnes", {{"/usr/bin", Entry::NotExecutable}, {"/sbin", Entry::Folder}}, nullptr}),
    [](const ::testing::TestParamInfo<LookupCase> &info) { return std::string(info.param.name); });

TEST_F(SystemRootTest, SimulatorProgramIsUsedWithoutLookingInTheFolders)
{
  place(Placed{"/usr/bin", Entry::Program});
  psu_env_set_system_root(root_);
  // The test never creates this path, while a usable lspci does lie in /usr/bin under the root.
  // Getting the path back unchanged shows that the variable wins.
  setenv("VOLTREFLASH_SIM_LSPCI", "/opt/sim/fake-lspci", 1);
  psu_env_reload();
  std::string path;
  std::string searched;
  ASSERT_TRUE(psu_find_lspci(&path, &searched));
  EXPECT_EQ(path, "/opt/sim/fake-lspci");
  // Skipped if the ASSERT above fails; SetUp of the next test clears the variable as well.
  unsetenv("VOLTREFLASH_SIM_LSPCI");
}

}  // namespace
