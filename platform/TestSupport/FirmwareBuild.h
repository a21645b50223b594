// The firmware build a test runs against. DEBUG firmware checks its
// assertions (a failed one prints "ASSERT <file>(<line>): <expression>" and
// dead-loops) and prints its debug output; RELEASE firmware, what ships, has
// both compiled out (MDEPKG_NDEBUG, set on every firmware target and on the
// tests that link them).
//
//   if (kReleaseFirmware) { ... the shipped outcome ... } else { ... the debug one ... }
//   EXPECT_DEBUG_TRACE (Bridge.DebugLines (), "text");  // printed in debug builds only
//   EXPECT_EQ (Bridge.DebugLines (), DebugOutput ("all of it\n"));
//   SKIP_WITHOUT_DEBUG_OUTPUT ();   // first line of a test whose only proof is debug output
#ifndef PLATFORM_TEST_SUPPORT_FIRMWARE_BUILD_H_
#define PLATFORM_TEST_SUPPORT_FIRMWARE_BUILD_H_

#include <gtest/gtest.h>

#include <string>

#if defined(MDEPKG_NDEBUG)
inline constexpr bool  kReleaseFirmware = true;
#else
inline constexpr bool  kReleaseFirmware = false;
#endif

/// What the firmware's debug output holds: Text in debug builds, nothing in
/// release builds.  EXPECT_EQ (Bridge.DebugLines (), DebugOutput ("line\n"));
inline std::string DebugOutput (const std::string &Text) { return kReleaseFirmware ? std::string () : Text; }

/// Text is in the firmware's debug output Log in debug builds, and absent in
/// release builds, which print no debug output.
#define EXPECT_DEBUG_TRACE(Log, Text)                                                  \
  do {                                                                                 \
    const std::string  DebugTraceLog_ = (Log);                                         \
    if (kReleaseFirmware) {                                                            \
      EXPECT_EQ (DebugTraceLog_.find (Text), std::string::npos) << DebugTraceLog_;     \
    } else {                                                                           \
      EXPECT_NE (DebugTraceLog_.find (Text), std::string::npos)                        \
        << "no trace \"" << (Text) << "\" in:\n" << DebugTraceLog_;                     \
    }                                                                                  \
  } while (false)

/// Skips a test whose proof is the firmware's debug output (release builds print none).
#define SKIP_WITHOUT_DEBUG_OUTPUT()                                                    \
  do {                                                                                 \
    if (kReleaseFirmware) {                                                            \
      GTEST_SKIP () << "reads the firmware's debug output, compiled out of release";   \
    }                                                                                  \
  } while (false)

#endif  // PLATFORM_TEST_SUPPORT_FIRMWARE_BUILD_H_
