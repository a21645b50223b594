// Image loader: private copies per load, attach and entry, registered
// entries, unload, and refusal of names that are not deliverables.
#include <dlfcn.h>

#include "CoreTestSupport.h"
#include "cores/Loader.h"

namespace cores::test {
namespace {

// Checks ImageLoader with sample images from the test image root and with entries registered in
// the process. Load returns an owning pointer to a module, or null with an error text, and
// releasing the pointer unloads the image. Each load of a host image is a separate mapping with
// its own globals and adds to the live count. A registered entry takes the place of an image of
// the same name and is not counted.
TEST(Loader, EveryLoadIsAPrivateCopy) {
  board::Board board;
  ImageLoader loader(CORES_TEST_IMAGE_ROOT, board.host_bridge());
  auto a = loader.Load("CoresSampleDualDriver", 1);
  auto b = loader.Load("CoresSampleDualDriver", 1);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->IsHostImage());
  EXPECT_EQ(loader.LiveImages(), 2);
  void* entryA = a->Symbol("_ModuleEntryPoint");
  void* entryB = b->Symbol("_ModuleEntryPoint");
  ASSERT_NE(entryA, nullptr);
  EXPECT_NE(entryA, entryB);  // two mappings, two sets of globals
  EXPECT_TRUE(a->Contains(entryA));
  EXPECT_FALSE(a->Contains(entryB));
  // An address on the stack belongs to no image.
  int local = 0;
  EXPECT_FALSE(a->Contains(&local));
  b.reset();
  EXPECT_EQ(loader.LiveImages(), 1);
  // A fresh load after an unload is again its own copy.
  auto c = loader.Load("CoresSampleDualDriver", 1);
  ASSERT_TRUE(c);
  // Image a is still mapped, so its entry address cannot have been reused and the comparison holds
  // even if c landed where b had been.
  EXPECT_NE(c->Symbol("_ModuleEntryPoint"), entryA);
}

TEST(Loader, RefusesWhatIsNotADeliverable) {
  board::Board board;
  ImageLoader loader(CORES_TEST_IMAGE_ROOT, board.host_bridge());
  struct Case {
    const char* name;
    const char* expect;
  };
  // The first name is acceptable and fails only when no image is found. The others are refused as
  // names, before that message can arise.
  const Case cases[] = {
      {"NoSuchModule", "no image at"},
      {"../v1/SampleHobDxe", "not a deliverable name"},
      {"/etc/passwd", "not a deliverable name"},
      {"", "not a deliverable name"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(loader.Load(c.name, 1, &error), nullptr) << c.name;
    EXPECT_NE(error.find(c.expect), std::string::npos) << c.name << ": " << error;
  }
  std::string error;
  EXPECT_EQ(loader.Load("CoresSampleHobDxe", 2, &error), nullptr);  // built for variant 1 only
  EXPECT_FALSE(loader.Exists("CoresSampleHobDxe", 2));
  EXPECT_TRUE(loader.Exists("CoresSampleHobDxe", 1));
}

TEST(Loader, RegisteredEntriesWinAndGetTheStandardArguments) {
  board::Board board;
  ImageLoader loader(CORES_TEST_IMAGE_ROOT, board.host_bridge());
  void* seenFirst = nullptr;
  void* seenSecond = nullptr;
  loader.Register("CoresSampleHobDxe", [&](void* a, void* b) -> EFI_STATUS {
    seenFirst = a;
    seenSecond = b;
    // An unusual status, so that seeing it come back from Call shows the entry really ran.
    return EFI_ABORTED;
  });
  auto m = loader.Load("CoresSampleHobDxe", 1);
  ASSERT_TRUE(m);
  // The Loader test above shows an image of this name exists for variant 1, so the registration
  // must have won over it.
  EXPECT_FALSE(m->IsHostImage());
  int x = 0, y = 0;
  EXPECT_EQ(m->Call(&x, &y), EFI_ABORTED);
  EXPECT_EQ(seenFirst, &x);
  EXPECT_EQ(seenSecond, &y);
  EXPECT_EQ(loader.LiveImages(), 0);
}

}  // namespace
}  // namespace cores::test
