// Several threads call every export at the same time, each on a device index of its own. Each must get
// exactly what a single thread gets: the same results, the same bytes in its memory, the same screenshot, and
// the same device calls on its index. The thread-sanitizer build runs this too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "shipped/export_table.h"
#include "support/fake_fixture.h"

namespace sweep {
namespace {

// Runs the whole export table at device indexes 1 to 6 one after another, then again with one
// thread per index, and compares the two passes index by index. RunAll() makes the calls and
// leaves their results, memory and screenshot in a Record. The fake's call log is shared by the
// indexes, so CallsAt() picks out one index's calls before they are compared. Reset() comes before
// each pass, so that both start from the same script.
constexpr uint32_t kThreads = 6;  // device indexes 1 to 6
constexpr int kRounds = 3;

struct Record {
  // One entry per call, in call order: results[i] and memories[i] belong to the same call.
  std::vector<int32_t> results;
  std::vector<std::unique_ptr<Memory>> memories;
  std::string screenshot;
};

class ExportsOnThreads : public FakeDeviceTest {
 protected:
  void SetUp() override {
    FakeDeviceTest::SetUp();
    std::random_device random;
    folder_ = std::filesystem::temp_directory_path() / ("quorvin-threads-" + std::to_string(random()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    FakeDeviceTest::TearDown();
  }

  static void Reset() {
    FakeReset();
    const std::vector<uint8_t> ack = AckReply();
    FakeSetDefaultReply(ack.data(), static_cast<uint32_t>(ack.size()));
  }

  std::string ScreenshotName(uint32_t index) const {
    return (folder_ / ("screen-" + std::to_string(index) + ".bmp")).string();
  }

  // Every export, kRounds times over, at `index`; its replies queued just before each call.
  void RunAll(uint32_t index, Record& record) const {
    const std::string file_name = ScreenshotName(index);
    for (int round = 0; round < kRounds; ++round) {
      for (const ExportRow& row : ExportTable()) {
        if (row.script != nullptr) row.script(index);
        auto memory = std::make_unique<Memory>();
        Fill(*memory);
        // The name lies inside the bytes compared later, so an index must use the same name in
        // both passes.
        std::snprintf(memory->file_name, sizeof memory->file_name, "%s", file_name.c_str());
        record.results.push_back(row.call(library_, *memory, index));
        record.memories.push_back(std::move(memory));
      }
    }
    // Read after the last round; a file that cannot be opened gives an empty string.
    std::ifstream file(file_name, std::ios::binary);
    record.screenshot.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  // Keeps the log's order: threads may interleave in it, but the calls of one index come from one
  // thread, so their order can be compared.
  static std::vector<fake::Call> CallsAt(const std::vector<fake::Call>& calls, uint32_t index) {
    std::vector<fake::Call> selected;
    for (const fake::Call& call : calls)
      if (call.index == index) selected.push_back(call);
    return selected;
  }

  LoadedLibrary library_;
  std::filesystem::path folder_;
};

TEST_F(ExportsOnThreads, EachThreadGetsWhatASingleThreadGets) {
  // One slot more than there are threads, so that the device index is the array index; slot 0
  // stays unused.
  Record alone[kThreads + 1];
  Reset();
  for (uint32_t index = 1; index <= kThreads; ++index) RunAll(index, alone[index]);
  const std::vector<fake::Call> calls_alone = fake::Calls();

  Record together[kThreads + 1];
  Reset();
  // Holds the threads back until the last one is created, so that their calls can overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (uint32_t index = 1; index <= kThreads; ++index) {
    // `index` is copied because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, index] {
      while (!go.load()) std::this_thread::yield();
      RunAll(index, together[index]);
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  const std::vector<fake::Call> calls_together = fake::Calls();

  for (uint32_t index = 1; index <= kThreads; ++index) {
    SCOPED_TRACE("device index " + std::to_string(index));
    EXPECT_EQ(together[index].results, alone[index].results);
    // Ends the test on different sizes, since the loop below uses one `i` for both lists.
    ASSERT_EQ(together[index].memories.size(), alone[index].memories.size());
    for (std::size_t i = 0; i < alone[index].memories.size(); ++i)
      EXPECT_EQ(
          std::memcmp(together[index].memories[i].get(), alone[index].memories[i].get(), sizeof(Memory)), 0)
          << "call " << i;
    EXPECT_EQ(together[index].screenshot, alone[index].screenshot);
    const std::vector<fake::Call> expected = CallsAt(calls_alone, index);
    const std::vector<fake::Call> got = CallsAt(calls_together, index);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(got[i].kind, expected[i].kind) << "call " << i;
      EXPECT_EQ(got[i].asked, expected[i].asked) << "call " << i;
      EXPECT_EQ(got[i].data, expected[i].data) << "call " << i;
    }
  }
}

}  // namespace
}  // namespace sweep
