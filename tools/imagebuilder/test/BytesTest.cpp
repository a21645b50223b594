#include <gtest/gtest.h>
#include "imagebuilder/Bytes.h"
TEST(Bytes, Placeholder) { EXPECT_EQ(imagebuilder::Sum8(imagebuilder::Bytes{1, 0xFF}), 0); }
