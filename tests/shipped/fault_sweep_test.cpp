// The fault sweep. Every export of the shipped library runs once cleanly against the shared fake, to learn
// its sequence of device calls, and then once for every position in that sequence with that call failing (an
// open that gives 0xFFFFFFFF, a write or a read that gives 0) or a read that succeeds with no bytes or with
// half of what it asked; and once with each class of transport field. After every run: the documented result;
// a close after every successful open and none after a failed one; no device call after a failure but that
// close; the caller's memory exactly as it was wherever a failing call leaves it; no screenshot file created
// or changed by a failed capture. The sanitizer build runs it under LeakSanitizer as well.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "shipped/export_table.h"
#include "support/fake_fixture.h"

namespace sweep {
namespace {

constexpr uint32_t kIndex = 3;
constexpr uint32_t kBitmapQuery = 0xFFFFFFFFu;
constexpr uintmax_t kBitmapFileSize = 230454;

struct Fault {
  uint32_t position;
  uint32_t fault;    // kFakeFail or kFakeShortRead
  uint32_t deliver;  // bytes a short read delivers
};

struct Outcome {
  int32_t result = 0;
  std::vector<fake::Call> calls;
  std::vector<std::string> violations;
  std::unique_ptr<Memory> before = std::make_unique<Memory>();
  std::unique_ptr<Memory> after = std::make_unique<Memory>();
};

bool SameCall(const fake::Call& a, const fake::Call& b) {
  return a.kind == b.kind && a.index == b.index && a.asked == b.asked &&
         (a.kind != kFakeWrite || a.data == b.data);
}

// Empty when every successful open is followed by exactly one close before anything else is opened, nothing
// is written, read or closed on a device that is not open, and a failed open is followed by no close.
std::string PairingProblem(const std::vector<fake::Call>& calls) {
  std::optional<uint32_t> open;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const fake::Call& call = calls[i];
    const std::string where = " at call " + std::to_string(i);
    if (call.kind == kFakeOpen) {
      if (call.index == kBitmapQuery) continue;  // the slot query opens nothing
      if (open) return "open while another is open" + where;
      if (call.result != kBitmapQuery) open = call.index;
    } else if (!open || *open != call.index) {
      return "call on a device that is not open" + where;
    } else if (call.kind == kFakeClose) {
      open.reset();
    }
  }
  return open ? "left open" : "";
}

// Counting successful opens from 0, the transaction that call `k` belongs to.
int TransactionOf(const std::vector<fake::Call>& calls, std::size_t k) {
  int transaction = -1;
  for (std::size_t i = 0; i <= k; ++i)
    if (calls[i].kind == kFakeOpen && calls[i].index != kBitmapQuery && calls[i].result != kBitmapQuery)
      ++transaction;
  return transaction;
}

std::optional<std::size_t> LastRead(const std::vector<fake::Call>& calls) {
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].kind == kFakeRead) last = i;
  return last;
}

std::string Describe(const ExportRow& row, uint32_t handle, const std::optional<Fault>& fault,
                     const std::vector<fake::Call>& clean) {
  std::string text(quorvin::manifest::ExportTableName(*row.manifest));
  char item[96];
  std::snprintf(item, sizeof item, " handle %08X", static_cast<unsigned>(handle));
  text += item;
  if (fault) {
    static const char* const kinds[] = {"any", "open", "close", "write", "read"};
    std::snprintf(item, sizeof item, ", call %u (%s) %s", static_cast<unsigned>(fault->position),
                  kinds[clean[fault->position].kind],
                  fault->fault == kFakeFail ? "fails"
                  : fault->deliver == 0     ? "delivers nothing"
                                            : "delivers half");
    text += item;
  }
  return text;
}

class FaultSweep : public FakeDeviceTest {
 protected:
  void SetUp() override {
    FakeDeviceTest::SetUp();
    std::random_device random;
    folder_ = std::filesystem::temp_directory_path() / ("quorvin-sweep-" + std::to_string(random()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    FakeDeviceTest::TearDown();
  }

  std::filesystem::path Screenshot() const { return folder_ / "screen.bmp"; }

  // An older screenshot of the same name, which a failed capture must leave as it is.
  void PrepareFolder() const {
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      std::filesystem::remove_all(entry.path());
    std::ofstream(Screenshot(), std::ios::binary) << kOlderScreenshot;
  }

  std::vector<std::string> FolderContents() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      names.push_back(entry.path().filename().string());
    return names;
  }

  std::string ScreenshotContents() const {
    std::ifstream file(Screenshot(), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  Outcome Run(const ExportRow& row, uint32_t handle, const std::optional<Fault>& fault) const {
    FakeReset();
    const std::vector<uint8_t> ack = AckReply();
    FakeSetDefaultReply(ack.data(), static_cast<uint32_t>(ack.size()));
    if (row.script != nullptr) row.script(kIndex);
    Outcome outcome;
    Fill(*outcome.after);
    if (row.writes_file) {
      PrepareFolder();
      const std::string name = Screenshot().string();
      std::snprintf(outcome.after->file_name, sizeof outcome.after->file_name, "%s", name.c_str());
    }
    *outcome.before = *outcome.after;
    if (fault) FakeInjectFault(kFakeAnyCall, fault->position, fault->fault, fault->deliver);
    outcome.result = row.call(library_, *outcome.after, handle);
    outcome.calls = fake::Calls();
    outcome.violations = fake::Violations();
    return outcome;
  }

  // What a failing call may have written is as documented, and every other byte is as it was.
  void ExpectFailureLeftMemory(const ExportRow& row, const Outcome& run, const Outcome& clean) const {
    Memory expected = *run.before;
    const Memory& after = *run.after;
    switch (row.on_failure) {
      case OnFailure::kNothing:
        break;
      case OnFailure::kEmptyList:
        std::memset(expected.list, 0, sizeof expected.list);
        break;
      case OnFailure::kZeroByte:
        expected.ets = 0;
        break;
      case OnFailure::kPlanCounts:
        expected.points = clean.after->points;
        expected.cycles = clean.after->cycles;
        break;
    }
    const auto* want = reinterpret_cast<const uint8_t*>(&expected);
    const auto* got = reinterpret_cast<const uint8_t*>(&after);
    for (std::size_t i = 0; i < sizeof(Memory); ++i) {
      if (want[i] != got[i]) {
        ADD_FAILURE() << "caller memory changed: " << FieldAt(i) << ", offset " << i;
        return;
      }
    }
    if (row.writes_file) {
      EXPECT_EQ(FolderContents(), std::vector<std::string>{"screen.bmp"})
          << "a failed capture creates no file";
      EXPECT_EQ(ScreenshotContents(), kOlderScreenshot) << "a failed capture leaves an existing file alone";
    }
  }

  void ExpectWholeScreenshot(const ExportRow& row) const {
    if (!row.writes_file) return;
    std::error_code error;
    EXPECT_EQ(std::filesystem::file_size(Screenshot(), error), kBitmapFileSize) << error.message();
  }

  static void ExpectSound(const Outcome& run) {
    EXPECT_EQ(run.violations, std::vector<std::string>{});
    EXPECT_EQ(PairingProblem(run.calls), "");
  }

  void ExpectFault(const ExportRow& row, const Outcome& clean, const Fault& fault, const Outcome& run) const {
    const std::size_t k = fault.position;
    const fake::Call& at = clean.calls[k];
    enum class After { kAsClean, kCloseOnly, kNothing, kRetried } after;
    int32_t expected;
    if (fault.fault == kFakeFail) {
      const bool stream = row.chunked_transaction >= 0 && at.kind == kFakeWrite &&
                          TransactionOf(clean.calls, k) == row.chunked_transaction;
      if (stream) {  // a failed chunk is sent again from the same place
        expected = clean.result;
        after = After::kRetried;
      } else {
        expected = row.failure;
        after = at.kind == kFakeOpen ? After::kNothing : After::kCloseOnly;
      }
    } else {
      const bool empty_answer =
          fault.deliver == 0 && LastRead(clean.calls) == k && row.empty_answer.has_value();
      expected = empty_answer ? *row.empty_answer : clean.result;
      after = empty_answer ? After::kCloseOnly : After::kAsClean;
    }

    ExpectSound(run);
    EXPECT_EQ(run.result, expected);
    ASSERT_GT(run.calls.size(), k);
    for (std::size_t i = 0; i <= k; ++i) {
      ASSERT_TRUE(SameCall(run.calls[i], clean.calls[i])) << "call " << i;
    }
    switch (after) {
      case After::kNothing:
        EXPECT_EQ(run.calls.size(), k + 1) << "no call after a failed open";
        break;
      case After::kCloseOnly:
        ASSERT_EQ(run.calls.size(), k + 2) << "only the close follows a failure";
        EXPECT_EQ(run.calls[k + 1].kind, kFakeClose);
        break;
      case After::kAsClean:
        ASSERT_EQ(run.calls.size(), clean.calls.size());
        for (std::size_t i = k + 1; i < clean.calls.size(); ++i)
          EXPECT_TRUE(SameCall(run.calls[i], clean.calls[i])) << "call " << i;
        break;
      case After::kRetried:
        ASSERT_EQ(run.calls.size(), clean.calls.size() + 1);
        for (std::size_t i = k; i < clean.calls.size(); ++i)
          EXPECT_TRUE(SameCall(run.calls[i + 1], clean.calls[i])) << "call " << i + 1;
        break;
    }
    if (expected == row.failure) {
      ExpectFailureLeftMemory(row, run, clean);
    } else if (expected == clean.result) {
      ExpectWholeScreenshot(row);
    }
  }

  // Transport fields 1 and 2 are refused without a device call; every other value reaches the device index.
  void ExpectTransportClass(const ExportRow& row, const Outcome& clean, uint32_t handle,
                            const Outcome& run) const {
    ExpectSound(run);
    const uint32_t transport = handle >> 16;
    if (row.handle_use == HandleUse::kHandle && (transport == 1 || transport == 2)) {
      EXPECT_EQ(run.result, row.failure);
      EXPECT_EQ(run.calls.size(), 0u) << "a refused transport calls nothing";
      ExpectFailureLeftMemory(row, run, clean);
      return;
    }
    EXPECT_EQ(run.result, clean.result);
    ASSERT_EQ(run.calls.size(), clean.calls.size());
    for (std::size_t i = 0; i < run.calls.size(); ++i) {
      fake::Call expected = clean.calls[i];
      if (row.handle_use == HandleUse::kBareIndex) expected.index = handle;  // all 32 bits reach the device
      EXPECT_TRUE(SameCall(run.calls[i], expected)) << "call " << i;
    }
    EXPECT_EQ(std::memcmp(run.after.get(), clean.after.get(), sizeof(Memory)), 0) << "the same outputs";
    ExpectWholeScreenshot(row);
  }

  static constexpr const char* kOlderScreenshot = "an older screenshot, which must survive";
  LoadedLibrary library_;
  std::filesystem::path folder_;
};

// The result a failed call gives under the manifest's result convention.
int32_t FailureUnder(quorvin::manifest::Result result) {
  using quorvin::manifest::Result;
  switch (result) {
    case Result::kZeroOk:
    case Result::kAlwaysOne:
      return 1;
    case Result::kOneOk:
    case Result::kCount:  // none present
    case Result::kAlwaysZero:
      return 0;
    case Result::kByteOrMinusOne:
      return -1;
  }
  return 99;
}

// The sweep covers the manifest exactly: every export has one row, every row is an export (a name the
// manifest does not hold does not build), and the row's failure result is the manifest's convention.
TEST(SweepTable, HoldsEveryExportOfTheManifestOnce) {
  std::map<std::string_view, int> rows;
  for (const ExportRow& row : ExportTable()) {
    ++rows[row.manifest->name];
    EXPECT_EQ(row.failure, FailureUnder(row.manifest->result)) << row.manifest->name;
  }
  for (const quorvin::manifest::Export& entry : quorvin::manifest::kExports)
    EXPECT_EQ(rows[entry.name], 1) << entry.name << " has no row of its own in the sweep";
  EXPECT_EQ(rows.size(), quorvin::manifest::kExports.size());
}

// The shipped library exports every entry under the manifest's export-table name, and a decorated one under
// that name only.
TEST(SweepTable, EveryExportIsFoundByItsExportTableName) {
  const LoadedLibrary library;
  for (const quorvin::manifest::Export& entry : quorvin::manifest::kExports) {
    EXPECT_NE(library.Address(std::string(quorvin::manifest::ExportTableName(entry))), nullptr) << entry.name;
#if defined(_WIN32)
    if (entry.windows == quorvin::manifest::WindowsForm::kDecorated) {
      EXPECT_EQ(library.Address(std::string(entry.name)), nullptr) << entry.name << " is exported plainly";
    }
#endif
  }
}

TEST_F(FaultSweep, EveryExportUnderEveryFaultAndTransportField) {
  std::size_t cases = 0;
  for (const ExportRow& row : ExportTable()) {
    const uint32_t handle = kIndex;
    SCOPED_TRACE(Describe(row, handle, std::nullopt, {}));
    const Outcome clean = Run(row, handle, std::nullopt);
    ++cases;
    ExpectSound(clean);
    if (clean.calls.empty()) {  // a fixed answer: nothing to fail
      EXPECT_EQ(clean.result, row.failure);
      EXPECT_EQ(std::memcmp(clean.before.get(), clean.after.get(), sizeof(Memory)), 0);
    } else {
      EXPECT_NE(clean.result, row.failure) << "the clean run succeeds";
      ExpectWholeScreenshot(row);
    }
    if (HasFailure()) break;

    for (uint32_t k = 0; k < clean.calls.size(); ++k) {
      std::vector<Fault> faults;
      const fake::Call& at = clean.calls[k];
      if (at.kind != kFakeClose) faults.push_back({k, kFakeFail, 0});
      if (at.kind == kFakeRead) {
        faults.push_back({k, kFakeShortRead, 0});
        if (at.delivered / 2 != 0) faults.push_back({k, kFakeShortRead, at.delivered / 2});
      }
      for (const Fault& fault : faults) {
        SCOPED_TRACE(Describe(row, handle, fault, clean.calls));
        const Outcome run = Run(row, handle, fault);
        ++cases;
        ExpectFault(row, clean, fault, run);
        if (HasFailure()) break;
      }
      if (HasFailure()) break;
    }

    for (uint32_t transport : {0x0001u, 0x0002u, 0x0003u, 0x8000u, 0xFFFFu}) {
      const uint32_t classed = transport << 16 | kIndex;
      SCOPED_TRACE(Describe(row, classed, std::nullopt, {}));
      const Outcome run = Run(row, classed, std::nullopt);
      ++cases;
      ExpectTransportClass(row, clean, classed, run);
      if (HasFailure()) break;
    }
    if (HasFailure()) break;
  }
  std::printf("fault sweep: %zu cases over %zu exports\n", cases, ExportTable().size());
}

}  // namespace
}  // namespace sweep
