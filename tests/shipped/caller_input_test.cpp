// What callers may hand the shipped library: null pointers, frequencies that are not a number, infinite,
// negative zero, subnormal or huge, sample counts with high bits, and screenshot names that cannot be
// written. Each gets its documented result, nothing reaches the instrument when nothing should, and nothing
// of the caller's is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "support/fake_fixture.h"
#include "support/loaded_library.h"

namespace {

// The tests here look exports up by name in the loaded library, call them with awkward arguments
// against a fake device, and then compare three things: the return value, the trace of device
// calls and the caller's memory. FakeReset runs before each table case and inside Shoot, so a
// trace or list of writes belongs to one call. The first three tests pass arguments straight to
// the exports. The screenshot tests add a private folder on disk and go through Shoot, which
// queues a whole screen first, so that a failure can come only from the file.
constexpr uint32_t kHandle = 3;

class CallerInputTest : public FakeDeviceTest {
 protected:
  LoadedLibrary library;
};

// Every pointer argument, null: the failure value, and not a single device call.
TEST_F(CallerInputTest, NullPointersFailWithoutAnyDeviceCall) {
  // One export with one pointer null. The lambdas capture nothing, which lets them convert to the
  // plain function pointer held in call; whatever they need has to come in as a parameter.
  struct Case {
    const char* what;
    // The second parameter gives exports with two outputs a valid place for the one that is not
    // null. Rows with a single pointer ignore it.
    int32_t (*call)(const LoadedLibrary& library, uint32_t& untouched);
    // The failure value differs by export: 0 for ZRGetUSBDeviceList and ZRGetETSUpdate, 1 for the
    // other rows.
    int32_t result;
  };
  const Case cases[] = {
      {"ZRGetUSBDeviceList",
       [](const LoadedLibrary& l, uint32_t&) { return QUORVIN_GET(l, ZRGetUSBDeviceList)(nullptr); }, 0},
      {"DSOGetStatus",
       [](const LoadedLibrary& l, uint32_t&) { return QUORVIN_GET(l, DSOGetStatus)(kHandle, nullptr); }, 1},
      {"ZRReadTDC low",
       [](const LoadedLibrary& l, uint32_t& high) {
         return QUORVIN_GET(l, ZRReadTDC)(kHandle, nullptr, &high);
       },
       1},
      {"ZRReadTDC high",
       [](const LoadedLibrary& l, uint32_t& low) {
         return QUORVIN_GET(l, ZRReadTDC)(kHandle, &low, nullptr);
       },
       1},
      {"ZRWriteWaveCalData",
       [](const LoadedLibrary& l, uint32_t&) { return QUORVIN_GET(l, ZRWriteWaveCalData)(kHandle, nullptr); },
       1},
      {"ZRReadWaveCalData",
       [](const LoadedLibrary& l, uint32_t&) { return QUORVIN_GET(l, ZRReadWaveCalData)(kHandle, nullptr); },
       1},
      {"ZRGetETSUpdate",
       [](const LoadedLibrary& l, uint32_t&) { return QUORVIN_GET(l, ZRGetETSUpdate)(kHandle, nullptr); }, 0},
      {"DMMGetInfo",
       [](const LoadedLibrary& l, uint32_t&) { return QUORVIN_GET(l, DMMGetInfo)(kHandle, nullptr); }, 1},
      {"ZRGetDeviceInfo",
       [](const LoadedLibrary& l, uint32_t&) { return QUORVIN_GET(l, ZRGetDeviceInfo)(kHandle, nullptr); },
       1},
      {"ZRScreenShoot",
       [](const LoadedLibrary& l, uint32_t&) { return QUORVIN_GET(l, ZRScreenShoot)(kHandle, nullptr); }, 1},
      {"DSOUploadSetting",
       [](const LoadedLibrary& l, uint32_t&) { return QUORVIN_GET(l, DSOUploadSetting)(kHandle, nullptr); },
       1},
      {"DDSSetFrequency points",
       [](const LoadedLibrary& l, uint32_t& cycles) {
         // The valid output is two bytes wide but is pointed at the four-byte sentinel. The loop
         // compares the whole word afterwards, so a write into either half shows up.
         return QUORVIN_GET(l, DDSSetFrequency)(kHandle, 1000.0, nullptr,
                                                reinterpret_cast<int16_t*>(&cycles));
       },
       1},
      {"DDSSetFrequency cycles",
       [](const LoadedLibrary& l, uint32_t& points) {
         return QUORVIN_GET(l, DDSSetFrequency)(kHandle, 1000.0, reinterpret_cast<int16_t*>(&points),
                                                nullptr);
       },
       1},
      {"DDSDownload",
       [](const LoadedLibrary& l, uint32_t&) { return QUORVIN_GET(l, DDSDownload)(kHandle, 5, nullptr); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReset();
    // A fresh sentinel for each case. An export that stored its good output before checking the
    // null one would change it, even if it then returned the right failure value.
    uint32_t untouched = 0xA5A5A5A5u;
    EXPECT_EQ(c.call(library, untouched), c.result);
    EXPECT_EQ(fake::Trace(), "");
    EXPECT_EQ(untouched, 0xA5A5A5A5u) << "the other output is left alone";
  }

  // No samples at all need no buffer: the empty stream is announced and written.
  EXPECT_EQ(QUORVIN_GET(library, DDSDownload)(kHandle, 0x10000, nullptr), 0);
  // The low 16 bits of 0x10000 are zero, so the null buffer is accepted here, while a count of 5
  // with null is refused in the table. The second transaction opens and closes without a write
  // because there are no bytes to stream. No reset is needed before this call, as the last table
  // case left the trace empty.
  EXPECT_EQ(fake::Trace(), "open 3, write 3 12, read 3 64, close 3, open 3, close 3");
}

// Copies the bit pattern instead of converting the number, which is the way to get a particular
// not-a-number. For example, 0x7FF0000000000001 has every exponent bit set, the top fraction bit
// clear and a non-zero fraction, which makes it signalling.
double FromBits(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Frequencies at the edges of what a double holds: planned as documented, or refused with nothing stored and
// nothing sent.
TEST_F(CallerInputTest, FrequenciesOfEveryKind) {
  struct Plan {
    uint32_t divider;
    int16_t points, cycles;
  };
  // The plan expected for not-a-number, for zero and for anything whose magnitude is below 1 Hz.
  // These inputs are raised to 1 Hz and succeed; they are not refused.
  constexpr Plan kOneHertz{48828, 2048, 1};
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double frequency;
    std::optional<Plan> plan;  // nullopt: refused
  };
  // The limits follow from the rows' own numbers. 20480 periods in 4096 points at 1 GHz means 200
  // million points a second with divider 0. At 1.6 GHz the same sum gives 32768 periods, one more
  // than int16_t holds, so the call is refused. At 48828.126 Hz one period is just under 4096
  // points and is cut to 4095.
  const Case cases[] = {
      {"quiet not-a-number", std::numeric_limits<double>::quiet_NaN(), kOneHertz},
      {"negative not-a-number", FromBits(0xFFF8000000000000u), kOneHertz},
      {"signalling not-a-number", FromBits(0x7FF0000000000001u), kOneHertz},
      {"not-a-number with every payload bit", FromBits(0x7FFFFFFFFFFFFFFFu), kOneHertz},
      {"zero", 0.0, kOneHertz},
      {"negative zero", -0.0, kOneHertz},
      {"smallest subnormal", std::numeric_limits<double>::denorm_min(), kOneHertz},
      {"largest subnormal", FromBits(0x000FFFFFFFFFFFFFu), kOneHertz},
      {"negative subnormal", -std::numeric_limits<double>::denorm_min(), kOneHertz},
      {"smallest normal", DBL_MIN, kOneHertz},
      {"just below 1 Hz", std::nextafter(1.0, 0.0), kOneHertz},
      {"negative, planned as its magnitude", -1000.0, Plan{48, 2083, 1}},
      {"negative above the divider's range", -48828.126, Plan{0, 4095, 1}},
      {"1 GHz, 20480 whole periods", 1e9, Plan{0, 4096, 20480}},
      {"1.6 GHz: more periods than 16 bits hold", 1.6e9, std::nullopt},
      {"1e300", 1e300, std::nullopt},
      {"largest double", DBL_MAX, std::nullopt},
      {"negative largest double", -DBL_MAX, std::nullopt},
      {"infinity", kInfinity, std::nullopt},
      {"negative infinity", -kInfinity, std::nullopt},
  };
  auto set_frequency = QUORVIN_GET(library, DDSSetFrequency);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReset();
    // No plan in the table contains -7, so finding it afterwards proves that a refused call stored
    // nothing, and a successful call that forgot an output cannot pass by chance.
    int16_t points = -7;
    int16_t cycles = -7;
    const int32_t result = set_frequency(kHandle, c.frequency, &points, &cycles);
    if (!c.plan) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(fake::Trace(), "") << "a refused frequency sends nothing";
      EXPECT_EQ(points, -7);
      EXPECT_EQ(cycles, -7);
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(points, c.plan->points);
    EXPECT_EQ(cycles, c.plan->cycles);
    // ASSERT and not EXPECT, because the packet check below indexes the first write.
    ASSERT_EQ(fake::Writes().size(), 1u);
    // Only the divider travels to the device; points and cycles go back to the caller alone. It is
    // appended lowest byte first, so 48828, which is 0xBEBC, ends the packet as BC BE 00 00.
    std::vector<uint8_t> packet = Bytes({0xA0, 0, 0, 0, 60, 0, 0, 0});
    for (int shift = 0; shift < 32; shift += 8)
      packet.push_back(static_cast<uint8_t>(c.plan->divider >> shift));
    EXPECT_EQ(fake::Hex(fake::Writes()[0]), fake::Hex(packet));
  }
}

// Only the low 16 bits of the count say how many samples there are, and no more than those are read: the
// buffer holds exactly that many.
TEST_F(CallerInputTest, SampleCountsWithHighBits) {
  auto download = QUORVIN_GET(library, DDSDownload);
  // The counts cover a middling length (0x12345 leaves 0x2345, or 9029 samples), the longest
  // (65535), none at all (0x80000000 and 0x10000) and a single one (0xFFFF0001). Several are
  // negative once cast to int32_t, and those must not be taken for errors.
  for (uint32_t count : {0x12345u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x10000u, 0xFFFF0001u}) {
    SCOPED_TRACE(testing::Message() << std::hex << count);
    FakeReset();
    std::vector<uint16_t> samples(count & 0xFFFFu);
    // The multiplier is odd, so its products modulo 65536 do not repeat within 65535 samples. A
    // chunk that was skipped, repeated or sent out of order therefore changes the stream.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i * 40503u);
    EXPECT_EQ(download(kHandle, static_cast<int32_t>(count), samples.data()), 0);
    const std::vector<std::vector<uint8_t>> writes = fake::Writes();
    ASSERT_GE(writes.size(), 1u);
    // The announcement gives bytes, not samples. 0x2345 samples make 0x468A bytes, sent as 8A 46
    // 00 00, and the longest stream has 131070 bytes, which no longer fits in 16 bits.
    const uint32_t bytes = 2 * (count & 0xFFFFu);
    std::vector<uint8_t> announcement = Bytes({0xA2, 0, 0, 0});
    for (int shift = 0; shift < 32; shift += 8) announcement.push_back(static_cast<uint8_t>(bytes >> shift));
    for (int value : {9, 0, 0, 0}) announcement.push_back(static_cast<uint8_t>(value));
    EXPECT_EQ(fake::Hex(writes[0]), fake::Hex(announcement));
    std::vector<uint8_t> stream;
    // Everything after the announcement is joined, so the test holds whatever chunk size the
    // library uses.
    for (std::size_t i = 1; i < writes.size(); ++i)
      stream.insert(stream.end(), writes[i].begin(), writes[i].end());
    const auto* sample_bytes = reinterpret_cast<const uint8_t*>(samples.data());
    EXPECT_TRUE(stream == std::vector<uint8_t>(sample_bytes, sample_bytes + bytes))
        << "the samples as they stand";
  }
}

// Gives each test an empty folder of its own and helpers to take a screenshot and to list what is
// on disk.
class ScreenshotNameTest : public CallerInputTest {
 protected:
  void SetUp() override {
    CallerInputTest::SetUp();
    std::random_device random;
    // The random suffix keeps test processes running at the same time out of each other's folders.
    folder_ = std::filesystem::temp_directory_path() / ("quorvin-names-" + std::to_string(random()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    // Write permission goes back on before the removal, since some systems refuse to delete a
    // read-only file and ReadOnlyFileKeepsItsContents leaves one behind.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_, ignored))
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(folder_, ignored);
    CallerInputTest::TearDown();
  }

  // The screen is read whole in every case: only the file fails.
  int32_t Shoot(const std::string& name) const {
    FakeReset();
    std::vector<uint8_t> raw(38400, 0x99);
    fake::QueueBlock(kHandle, 5, raw);
    const int32_t result = QUORVIN_GET(library, ZRScreenShoot)(kHandle, name.c_str());
    // The 38400 bytes take 600 reads of 64 bytes, and one further read makes 601. The check has to
    // be an EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(fake::CallsOf(kFakeRead).size(), 601u) << "the screen is read before the file is opened";
    return result;
  }

  // Names are relative, with forward slashes, and sorted, because directory iteration has no fixed
  // order. Expected lists can then be written as literals.
  std::vector<std::string> FolderContents() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_))
      names.push_back(std::filesystem::relative(entry.path(), folder_).generic_string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path folder_;
};

TEST_F(ScreenshotNameTest, NamesThatCannotBeWrittenGiveOneAndCreateNothing) {
  std::filesystem::create_directories(folder_ / "a folder");
  EXPECT_EQ(Shoot((folder_ / "a folder").string()), 1) << "a folder";
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "a folder"));
  EXPECT_EQ(Shoot((folder_ / "missing" / "screen.bmp").string()), 1) << "a missing folder";
  EXPECT_EQ(Shoot(""), 1) << "an empty name";
  // The one entry is the folder the test made itself. The "missing" folder must not appear either,
  // so the library may not create parent folders. This comes before the good name, which does add
  // a file.
  EXPECT_EQ(FolderContents(), std::vector<std::string>{"a folder"}) << "nothing was created";

  EXPECT_EQ(Shoot((folder_ / "screen.bmp").string()), 0) << "and a good name still works";
  // 54 bytes, the size of the usual BMP headers, plus 230400, which is six times the 38400 raw
  // bytes.
  EXPECT_EQ(std::filesystem::file_size(folder_ / "screen.bmp"), 230454u);
}

// A file the process may not write: made read-only; a process that writes it all the same (run by the
// administrator, who may write anything) takes a file the system itself never lets anyone write.
TEST_F(ScreenshotNameTest, ReadOnlyFileKeepsItsContents) {
  std::filesystem::path file = folder_ / "screen.bmp";
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before its permissions change.
  std::ofstream(file, std::ios::binary) << "an older screenshot";
  std::filesystem::permissions(file,
                               std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  auto writable = [](const std::filesystem::path& path) {
    // Mode "r+b" neither creates nor truncates, so the probe leaves the contents as they were. A
    // "wb" probe would destroy what the test is about to compare.
    std::FILE* probe = std::fopen(path.string().c_str(), "r+b");
    if (probe != nullptr) std::fclose(probe);
    return probe != nullptr;
  };
  if (writable(file)) {
    file = "/sys/kernel/notes";
    // Also skips where the system has no such file, as on platforms other than Linux.
    if (!std::filesystem::exists(file) || writable(file)) GTEST_SKIP() << "this process may write every file";
  }
  std::ifstream before_stream(file, std::ios::binary);
  // The contents are read beforehand because those of the system file are not known in advance.
  // Braces are used because the same line with parentheses would declare a function.
  const std::string before{std::istreambuf_iterator<char>(before_stream), std::istreambuf_iterator<char>()};
  EXPECT_EQ(Shoot(file.string()), 1);
  std::ifstream after_stream(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after_stream), std::istreambuf_iterator<char>()),
            before);
}

}  // namespace
