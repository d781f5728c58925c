// A test fixture over the fake device library: a fresh script for every test, and no contract violation
// (a call on an index that is not open, a double close) may be left at its end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "devices/fake/fake_device.h"

class FakeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeReset(); }
  void TearDown() override { EXPECT_EQ(fake::Violations(), std::vector<std::string>{}) << "device contract"; }
};

// One way a transaction can go wrong, for tables of failure cases: the handle used, how the fake is scripted
// before the call, and the device calls expected (a fake::Trace()).
struct ScriptedFailure {
  const char* what;
  uint32_t handle;
  void (*script)();
  const char* trace;
};

// Bytes from a list of integers, for readable expectations.
inline std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int value : values) bytes.push_back(static_cast<uint8_t>(value));
  return bytes;
}
