// The tool's parts without a process: what it makes of sample files, meter records and serials.
#include <gtest/gtest.h>

#include "tools/quorvin/samples.h"
#include "tools/quorvin/session.h"

namespace {

TEST(ToolUnit, Placeholder) {
  EXPECT_EQ(tool::ParseSamples(std::string("1 2"), "f").size(), 2u);
}

}  // namespace
