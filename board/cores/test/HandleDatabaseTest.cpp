// Handle database: install rules, open attributes, and device-path lookup.
#include <cstring>

#include "CoreTestSupport.h"
#include "cores/HandleDatabase.h"

namespace cores::test {
namespace {

// Drives HandleDatabase directly, without a core around it. A handle comes into being with its
// first Install and disappears with its last Uninstall, and open records decide who may hold or
// remove an interface in between. The addresses of x and y serve as interfaces that are told apart
// by pointer alone, while the device-path test installs real path bytes.
struct HandleTest : ::testing::Test {
  HandleDatabase db;
  EFI_GUID a = MakeGuid(1), b = MakeGuid(2);
  int x = 0, y = 0;
};

TEST_F(HandleTest, InstallUninstallAndReinstall) {
  // A null handle asks Install to create one and write it back.
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(db.Install(&h, &a, &x), EFI_SUCCESS);
  EXPECT_EQ(db.Install(&h, &a, &y), EFI_INVALID_PARAMETER);  // one instance per handle
  // An address the database never handed out must be refused, even though protocol b is not
  // installed anywhere yet.
  EFI_HANDLE bogus = &x;
  EXPECT_EQ(db.Install(&bogus, &b, &y), EFI_INVALID_PARAMETER);
  int notified = 0;
  // Registered after the first install, so that one is not counted. The new interface adds 10 and
  // another adds 1, so exactly 10 means one call with the right pointer.
  db.RegisterNotify(a, [&](EFI_HANDLE, void* iface) { notified += iface == &y ? 10 : 1; });
  // The old interface must be the one installed; here old and new are swapped.
  EXPECT_EQ(db.Reinstall(h, &a, &y, &x), EFI_NOT_FOUND);
  ASSERT_EQ(db.Reinstall(h, &a, &x, &y), EFI_SUCCESS);
  EXPECT_EQ(notified, 10);
  EXPECT_EQ(db.Uninstall(h, &a, &x), EFI_NOT_FOUND);
  ASSERT_EQ(db.Uninstall(h, &a, &y), EFI_SUCCESS);
  // Removing the last protocol removes the handle itself.
  EXPECT_FALSE(db.IsHandle(h));
  EXPECT_EQ(db.HandleCount(), 0u);
}

TEST_F(HandleTest, OpenAttributesFollowTheDriverRules) {
  EFI_HANDLE controller = nullptr, driver1 = nullptr, driver2 = nullptr;
  db.Install(&controller, &a, &x);
  // The agents are handles too, so each driver gets a protocol of its own to exist.
  db.Install(&driver1, &b, &x);
  db.Install(&driver2, &b, &y);
  void* iface = nullptr;
  struct Step {
    const char* name;
    EFI_HANDLE agent;
    UINT32 attributes;
    EFI_STATUS status;
  };
  // Steps run in order: driver1's by-driver open stays in force and causes the refusals after it.
  const Step steps[] = {
      {"get", driver1, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_SUCCESS},
      {"by driver", driver1, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_SUCCESS},
      {"same driver again", driver1, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ALREADY_STARTED},
      {"another driver", driver2, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED},
      {"exclusive while a driver holds it", driver2, EFI_OPEN_PROTOCOL_EXCLUSIVE, EFI_ACCESS_DENIED},
      {"get still works", driver2, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_SUCCESS},
      {"unknown attribute", driver2, 0x40, EFI_INVALID_PARAMETER},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(db.Open(controller, &a, &iface, s.agent, controller, s.attributes), s.status) << s.name;
  }
  EXPECT_EQ(db.Uninstall(controller, &a, &x), EFI_ACCESS_DENIED);  // held by a driver
  std::vector<HandleDatabase::OpenRecord> info;
  ASSERT_EQ(db.OpenInformation(controller, &a, &info), EFI_SUCCESS);
  // The records are driver1's get, driver1's by-driver open and driver2's get. Refused opens leave
  // no record.
  EXPECT_EQ(info.size(), 3u);
  // One Close drops both of driver1's records, which is why the second finds nothing.
  ASSERT_EQ(db.Close(controller, &a, driver1, controller), EFI_SUCCESS);
  EXPECT_EQ(db.Close(controller, &a, driver1, controller), EFI_NOT_FOUND);
  // Driver2's own earlier get record does not stand in the way of an exclusive open.
  EXPECT_EQ(db.Open(controller, &a, &iface, driver2, controller, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ(db.Open(controller, &a, &iface, driver1, controller, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
  // Testing for a protocol needs no interface pointer and works even while another driver holds it
  // exclusively.
  EXPECT_EQ(db.Open(controller, &a, nullptr, driver1, controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(db.Open(controller, &b, nullptr, driver1, controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_UNSUPPORTED);
}

// Builds a device path of hardware vendor nodes (one byte of payload each).
std::vector<uint8_t> Path(std::initializer_list<uint8_t> ids) {
  std::vector<uint8_t> p;
  for (uint8_t id : ids) {
    // The length field is 21: a 4-byte header, a 16-byte GUID whose first byte is the id, and 1
    // byte of payload.
    const uint8_t node[] = {0x01, 0x04, 21, 0, id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    p.insert(p.end(), node, node + sizeof node);
  }
  const uint8_t end[] = {0x7F, 0xFF, 4, 0};
  p.insert(p.end(), end, end + 4);
  return p;
}

TEST_F(HandleTest, LocateDevicePathTakesTheLongestWholeNodePrefix) {
  EFI_GUID dp = MakeGuid(3);
  // Install gets pointers into these vectors, so they must outlive their use by the database.
  auto p1 = Path({1}), p12 = Path({1, 2}), p9 = Path({9});
  EFI_HANDLE h1 = nullptr, h12 = nullptr, h9 = nullptr;
  db.Install(&h1, &dp, p1.data());
  db.Install(&h1, &a, &x);
  db.Install(&h12, &dp, p12.data());
  db.Install(&h12, &a, &x);
  db.Install(&h9, &dp, p9.data());
  // Matches h1's path by one node and h12's by two, and the longer match wins.
  auto wanted = Path({1, 2, 3});
  auto* cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(wanted.data());
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(db.LocateDevicePath(&a, &cursor, &found, dp), EFI_SUCCESS);
  EXPECT_EQ(found, h12);
  // Two matched nodes of 21 bytes each.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(cursor) - wanted.data(), 42);  // the remaining node
  auto only9 = Path({9, 1});
  cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(only9.data());
  EXPECT_EQ(db.LocateDevicePath(&a, &cursor, &found, dp), EFI_NOT_FOUND);  // h9 lacks protocol a
  // A malformed path (a node shorter than its header) is refused.
  std::vector<uint8_t> broken = {0x01, 0x04, 2, 0};
  cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(broken.data());
  EXPECT_EQ(db.LocateDevicePath(&a, &cursor, &found, dp), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace cores::test
