// The generator's frequency plan, against the step-by-step transcription over many generated frequencies, and
// the frequency command and waveform download byte for byte against the fake device library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data/generator.h"
#include "support/fake_fixture.h"
#include "support/stepwise_plan.h"

namespace quorvin {
namespace {

// The wording is part of the tests: RefusesWhatHasNoPlan compares it with a literal text, and
// WorkedExamples compares two descriptions rather than two plans, so that a mismatch prints all
// three numbers of both sides.
std::string Describe(const std::optional<FrequencyPlan>& plan) {
  if (!plan) return "refused";
  return "divider " + std::to_string(plan->divider) + ", " + std::to_string(plan->points) + " points, " +
         std::to_string(plan->cycles) + " cycles";
}

// Two refusals count as equal. Once both are known to agree on having a value, testing a alone is
// enough to keep the dereferences away from an empty optional.
bool Same(const std::optional<FrequencyPlan>& a, const std::optional<FrequencyPlan>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->divider == b->divider && a->points == b->points && a->cycles == b->cycles);
}

// Compares the plan with the step-by-step one for every frequency; reports the first few that differ.
void ExpectPlansAgree(const std::vector<double>& frequencies) {
  int differing = 0;
  std::string report;
  for (double frequency : frequencies) {
    const std::optional<FrequencyPlan> plan = PlanFrequency(frequency);
    const std::optional<FrequencyPlan> expected = stepwise::Plan(frequency);
    if (Same(plan, expected)) continue;
    // Every difference is counted, but only the first ten are described, so a broken plan does not
    // print hundreds of thousands of lines.
    if (++differing <= 10) {
      // The tests feed in neighbouring doubles, which shorter formats would print alike. Seventeen
      // significant digits tell them apart, and the hexadecimal form shows the exact bits.
      char text[48];
      std::snprintf(text, sizeof text, "%.17g (%a)", frequency, frequency);
      report += std::string("\n  ") + text + ": " + Describe(plan) + ", step by step " + Describe(expected);
    }
  }
  // One expectation covers the whole list, so the report has to be gathered in the loop and
  // attached here.
  EXPECT_EQ(differing, 0) << report;
}

// Every quotient 2e8 / k and 48828.125 / k, k up to 100000, and the doubles next to them: the frequencies
// that sit on the boundaries of the plan's truncations.
TEST(FrequencyPlanTest, AgreesStepByStepOnTheTruncationBoundaries) {
  // Each k gives the quotient and its two neighbours, 600000 frequencies in all. The quotient
  // itself is rounded to a double, so it may lie on either side of the true boundary; the
  // neighbours make sure that both sides are tried. With the numerator 48828.125, the largest k
  // also reach below 1 Hz.
  std::vector<double> frequencies;
  for (double numerator : {2e8, 48828.125}) {
    for (int k = 1; k <= 100000; ++k) {
      const double f = numerator / k;
      frequencies.push_back(f);
      frequencies.push_back(std::nextafter(f, 0.0));
      frequencies.push_back(std::nextafter(f, std::numeric_limits<double>::infinity()));
    }
  }
  ExpectPlansAgree(frequencies);
}

// In the high band the cycle search turns over where g periods take exactly 4096 samples, at 48828.125 * g
// Hz: there the rounding of g * h decides. Every g up to 4096 and a spread of them beyond, each with the few
// doubles on either side.
TEST(FrequencyPlanTest, AgreesStepByStepWhereTheCycleCountChanges) {
  std::vector<double> frequencies;
  // Adds nine values: f, and four successive doubles in each direction. The assignments inside
  // push_back move below and above one step further on each pass; without them the same neighbour
  // would be added four times.
  auto add_around = [&](double f) {
    double below = f;
    double above = f;
    frequencies.push_back(f);
    for (int i = 0; i < 4; ++i) {
      frequencies.push_back(below = std::nextafter(below, 0.0));
      frequencies.push_back(above = std::nextafter(above, std::numeric_limits<double>::infinity()));
    }
  };
  // A period at this frequency takes 4096 / g samples. For g = 93 that is 4541015.625 Hz, which
  // WorkedExamples lists with 4096 points and 93 cycles.
  for (int g = 2; g <= 4096; ++g) add_around(48828.125 * g);
  // A period is shorter than one sample from here on. The stride of 97 ends at 32712, so the two
  // largest values of g are added separately below.
  for (int g = 4097; g <= 32768; g += 97) add_around(48828.125 * g);
  // 32767 is the largest cycle count that a signed 16-bit number holds, and 48828.125 * 32768 is
  // 1.6e9 Hz, which is refused. These two lines put frequencies on both sides of that limit.
  add_around(48828.125 * 32767);
  add_around(48828.125 * 32768);
  ExpectPlansAgree(frequencies);
}

TEST(FrequencyPlanTest, AgreesStepByStepOnRandomFrequencies) {
  // The fixed seed makes a failure repeatable with the same standard library. The three loops draw
  // from this one generator in turn, so changing the length of one changes the values that the
  // later ones get.
  std::mt19937_64 random(20240605);
  std::vector<double> frequencies;
  // Magnitudes spread evenly over the decades from 0.01 Hz to 2e8 Hz, either sign.
  std::uniform_real_distribution<double> decade(-2.0, std::log10(2e8));
  for (int i = 0; i < 300000; ++i) {
    // The exponent is drawn evenly, not the frequency; an even draw up to 2e8 would hardly ever
    // give a value below 1000 Hz. One value in eight is then made negative.
    const double magnitude = std::pow(10.0, decade(random));
    frequencies.push_back(i % 8 == 0 ? -magnitude : magnitude);
  }
  // Up to where the cycle count no longer fits: the step-by-step search is long there, so fewer of them.
  std::uniform_real_distribution<double> high(2e8, 1.7e9);
  // The range runs past 1.6e9 Hz on purpose, so that some of these have no plan and the two sides
  // must also agree on refusing.
  for (int i = 0; i < 2000; ++i) frequencies.push_back(high(random));
  // Any bit pattern at all: not-a-number, infinities, subnormals, huge and negative values.
  for (int i = 0; i < 2000; ++i) {
    const uint64_t bits = random();
    double value;
    // Copying the bytes is the defined way to read an integer's bits as a double; a pointer cast
    // would break the aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    frequencies.push_back(value);
  }
  ExpectPlansAgree(frequencies);
}

TEST(FrequencyPlanTest, WorkedExamples) {
  struct Case {
    double frequency;
    uint32_t divider;
    int16_t points, cycles;
  };
  // The rows fix the rules by number. At 1000 Hz the divider is 48828.125 / 1000 cut to 48, and
  // 1e8 / 48 / 1000 = 2083.3 gives 2083 points. Above 48828.125 Hz the divider is 0 and several
  // periods may share the buffer: at 146475 Hz a period is 1365.4 samples, so two fit in 4096 and
  // take 2730. Frequencies below 1 Hz and not-a-number get the plan of 1 Hz, and the sign is
  // dropped. 2e8 / 3000 gives 2999 points, not 3000, because the quotient is rounded.
  const Case cases[] = {
      {0.5, 48828, 2048, 1},
      {-0.5, 48828, 2048, 1},
      {0.0, 48828, 2048, 1},
      {1, 48828, 2048, 1},
      {2, 24414, 2048, 1},
      {50, 976, 2049, 1},
      {1000, 48, 2083, 1},
      {10000, 4, 2500, 1},
      {24414, 2, 2048, 1},
      {30000, 1, 3333, 1},
      {48828.125, 1, 2048, 1},
      {48828.126, 0, 4095, 1},
      {50000, 0, 4000, 1},
      {97656.25, 0, 2048, 1},
      {100000, 0, 2000, 1},
      {100001, 0, 3999, 2},
      {146475, 0, 2730, 2},
      {200000, 0, 4000, 4},
      {1000000, 0, 4000, 20},
      {20000000, 0, 4090, 409},
      {100000000, 0, 4096, 2048},
      {200000000, 0, 4096, 4096},
      {48828.125 / 11, 11, 2048, 1},
      {2e8 / 3000, 0, 2999, 1},
      {2e8 / 2004, 0, 2003, 1},
      {-1000, 48, 2083, 1},
      {4541015.625, 0, 4096, 93},
      {-100001, 0, 3999, 2},
      {std::nan(""), 48828, 2048, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequency);
    const FrequencyPlan expected{c.divider, c.points, c.cycles};
    EXPECT_EQ(Describe(PlanFrequency(c.frequency)), Describe(expected));
    // The other tests only show that the two calculations agree. Checking the reference against
    // fixed numbers as well catches an error that both share.
    EXPECT_EQ(Describe(stepwise::Plan(c.frequency)), Describe(expected)) << "the transcription itself";
  }
}

// The cycle count must fit 16 signed bits: 1.6e9 Hz makes 32768 periods of 0.125 samples.
TEST(FrequencyPlanTest, RefusesWhatHasNoPlan) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // Infinity is refused although not-a-number gets the 1 Hz plan, and the sign makes no
  // difference.
  for (double refused : {1.6e9, -1.6e9, 1e12, std::numeric_limits<double>::max(), kInfinity, -kInfinity}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(PlanFrequency(refused).has_value());
  }
  // This close to the limit the rounding decides whether a plan exists, so the 300 doubles on each
  // side are only required to match the step-by-step result.
  std::vector<double> near_the_limit;
  double below = 1.6e9;
  double above = 1.6e9;
  for (int i = 0; i < 300; ++i) {
    near_the_limit.push_back(below = std::nextafter(below, 0.0));
    near_the_limit.push_back(above = std::nextafter(above, kInfinity));
  }
  near_the_limit.push_back(1.59995e9);
  ExpectPlansAgree(near_the_limit);
  // A period is about 0.125004 samples here. 32766 of them take 4095.88, cut to 4095 points; one
  // more would pass 4096.
  EXPECT_EQ(Describe(PlanFrequency(1.59995e9)), "divider 0, 4095 points, 32766 cycles");
}

// ---- The frequency command --------------------------------------------------------------------------------

class GeneratorTest : public FakeDeviceTest {
 protected:
  DeviceLibrary device = fake::Library();
};

TEST_F(GeneratorTest, SetFrequencySendsTheDividerAndStoresTheCounts) {
  struct Case {
    double frequency;
    const char* packet;
    int16_t points, cycles;
  };
  // The divider travels low byte first in the last four bytes: 48 is 30 00 00 00, and 48828, which
  // is 0xBEBC, is BC BE 00 00. 50000 Hz and 200000 Hz send identical packets because both have
  // divider 0; only the stored counts tell them apart.
  for (const Case& c : {Case{1000, "A0 00 00 00 3C 00 00 00 30 00 00 00", 2083, 1},
                        Case{50000, "A0 00 00 00 3C 00 00 00 00 00 00 00", 4000, 1},
                        Case{1, "A0 00 00 00 3C 00 00 00 BC BE 00 00", 2048, 1},
                        Case{200000, "A0 00 00 00 3C 00 00 00 00 00 00 00", 4000, 4}}) {
    SCOPED_TRACE(c.frequency);
    FakeReset();
    // No accepted frequency yields -1, so a count that was not stored shows up.
    int16_t points = -1;
    int16_t cycles = -1;
    EXPECT_TRUE(SetFrequency(device, 0x00000003, c.frequency, &points, &cycles));
    EXPECT_EQ(fake::Trace(), "open 3, write 3 12, read 3 64, close 3");
    EXPECT_EQ(fake::Hex(fake::Writes().at(0)), c.packet);
    EXPECT_EQ(points, c.points);
    EXPECT_EQ(cycles, c.cycles);
  }
}

// Whatever becomes of the command, the caller has the counts.
TEST_F(GeneratorTest, CountsAreStoredWhateverTheCommandGives) {
  // The counts come from the plan, not from the device, so they are stored even when the transport
  // is refused and no call is made. Once the device has been opened, it is closed again on each
  // failing path.
  const ScriptedFailure cases[] = {
      {"refused transport", 0x00010000, [] {}, ""},
      {"open fails", 0, [] { FakeSetOpenResult(0, kOpenFailed); }, "open 0"},
      {"read fails", 0, [] { FakeInjectFault(kFakeRead, 0, kFakeFail, 0); },
       "open 0, write 0 12, read 0 64, close 0"},
      {"not acknowledged", 0,
       [] {
         fake::QueueReply(0, Bytes({0x85, 0, 0, 0}));
       },
       "open 0, write 0 12, read 0 64, close 0"},
  };
  for (const ScriptedFailure& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReset();
    c.script();
    int16_t points = -1;
    int16_t cycles = -1;
    EXPECT_FALSE(SetFrequency(device, c.handle, 1000, &points, &cycles));
    EXPECT_EQ(fake::Trace(), c.trace);
    EXPECT_EQ(points, 2083);
    EXPECT_EQ(cycles, 1);
  }
}

// Unlike a failed command, a refused plan leaves the caller's counts alone. With one pointer null
// the other count stays -1 too, so both pointers have to be checked before the first store and the
// first device call.
TEST_F(GeneratorTest, RefusedFrequencyOrMissingCountSendsNothingAndStoresNothing) {
  int16_t points = -1;
  int16_t cycles = -1;
  EXPECT_FALSE(SetFrequency(device, 0, 1.6e9, &points, &cycles));
  EXPECT_FALSE(SetFrequency(device, 0, std::numeric_limits<double>::infinity(), &points, &cycles));
  EXPECT_FALSE(SetFrequency(device, 0, 1000, nullptr, &cycles));
  EXPECT_FALSE(SetFrequency(device, 0, 1000, &points, nullptr));
  EXPECT_EQ(points, -1);
  EXPECT_EQ(cycles, -1);
  EXPECT_EQ(fake::Calls().size(), 0u);
}

// ---- The waveform download --------------------------------------------------------------------------------

std::vector<uint16_t> Samples(std::size_t n) {
  std::vector<uint16_t> samples(n);
  // The factor 0x0101 is odd, so the first 65536 samples all differ and a lost, repeated or
  // misplaced chunk changes the stream. Sample 0 is 0x1234, which must be sent as 34 12.
  for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<uint16_t>(i * 0x0101 + 0x1234);
  return samples;
}

// The samples low byte first, in order: what the stream must carry.
std::vector<uint8_t> LowByteFirst(const std::vector<uint16_t>& samples, std::size_t n) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i < n; ++i) {
    // Mask and shift give the same order on any host, which copying the samples' memory would not.
    // The caller keeps n within the size of samples.
    bytes.push_back(static_cast<uint8_t>(samples[i] & 0xFF));
    bytes.push_back(static_cast<uint8_t>(samples[i] >> 8));
  }
  return bytes;
}

std::vector<uint8_t> Announcement(uint32_t byte_count) {
  std::vector<uint8_t> packet = Bytes({0xA2, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0});
  // The length at offset 4 is in bytes, not samples: 1000 samples are announced as 2000, sent as
  // D0 07 00 00. The 9 at offset 8 is the value word that a waveform download carries.
  StoreLittleEndian32(&packet[4], byte_count);
  return packet;
}

TEST_F(GeneratorTest, DownloadAnnouncesThenStreamsInChunks) {
  // The temporary vector lives until the end of the full expression, so its data stays valid for
  // the whole call.
  EXPECT_TRUE(Download(device, 0, 1000, Samples(1000).data()));
  // The announcement and the stream each have their own open and close, and the stream is opened
  // only after the acknowledgement has been read.
  EXPECT_EQ(fake::Trace(), "open 0, write 0 12, read 0 64, close 0, open 0, write 0 2000, close 0");
  EXPECT_EQ(fake::Hex(fake::Writes().at(0)), "A2 00 00 00 D0 07 00 00 09 00 00 00");
  EXPECT_EQ(fake::Writes().at(1), LowByteFirst(Samples(1000), 1000));
}

// Only the low 16 bits of the count are used; the stream is cut into chunks of 4096 bytes.
TEST_F(GeneratorTest, DownloadCountsAndChunks) {
  struct Case {
    int32_t count;
    uint32_t byte_count;
    std::vector<uint32_t> chunks;
  };
  // 65535 samples are 131070 bytes, that is 31 chunks of 4096 and a last one of 4094.
  std::vector<uint32_t> full(31, 4096);
  full.push_back(4094);
  // 0x12345 keeps 0x2345 = 9029 samples, or 18058 bytes: four full chunks and 1674. -1 keeps
  // 65535, the largest count. 65536 keeps 0, which is still announced and succeeds without a
  // chunk.
  const Case cases[] = {
      {1, 2, {2}},
      {2048, 4096, {4096}},
      {2049, 4098, {4096, 2}},
      {0x12345, 18058, {4096, 4096, 4096, 4096, 1674}},
      {65535, 131070, full},
      {-1, 131070, full},
      {0, 0, {}},
      {65536, 0, {}},
  };
  const std::vector<uint16_t> samples = Samples(65535);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    FakeReset();
    EXPECT_TRUE(Download(device, 0, c.count, samples.data()));
    const std::vector<fake::Call> writes = fake::CallsOf(kFakeWrite);
    // Stops the test on a wrong number of writes, since the lines below index into the list.
    ASSERT_EQ(writes.size(), 1 + c.chunks.size());
    EXPECT_EQ(writes[0].data, Announcement(c.byte_count));
    std::vector<uint32_t> chunks;
    std::vector<uint8_t> stream;
    for (std::size_t i = 1; i < writes.size(); ++i) {
      chunks.push_back(writes[i].asked);
      stream.insert(stream.end(), writes[i].data.begin(), writes[i].data.end());
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(stream, LowByteFirst(samples, c.byte_count / 2));
  }
}

// Each case: what the device library does, the result, and the calls made (write ordinal 0 is the
// announcement, the chunks follow).
TEST_F(GeneratorTest, DownloadFailures) {
  struct Case {
    const char* what;
    DeviceHandle handle;
    void (*script)();
    bool written;
    const char* trace;
  };
  // Faults are numbered for each function separately, from 0, so open 1 is the opening of the
  // stream. 5000 samples make chunks of 4096, 4096 and 1808 bytes. A failed read that still
  // delivers the acknowledgement counts as acknowledged: the bytes decide, not the result of the
  // call.
  const Case cases[] = {
      {"refused transport", 0x00020000, [] {}, false, ""},
      {"announcement not acknowledged", 0,
       [] {
         fake::QueueReply(0, Bytes({0x85, 0, 0, 0}));
       },
       false, "open 0, write 0 12, read 0 64, close 0"},
      {"announcement open fails", 0, [] { FakeInjectFault(kFakeOpen, 0, kFakeFail, 0); }, false, "open 0"},
      {"announcement write fails", 0, [] { FakeInjectFault(kFakeWrite, 0, kFakeFail, 0); }, false,
       "open 0, write 0 12, close 0"},
      {"announcement read fails with nothing delivered", 0,
       [] { FakeInjectFault(kFakeRead, 0, kFakeFail, 0); }, false, "open 0, write 0 12, read 0 64, close 0"},
      {"announcement read fails but delivers the acknowledgement", 0,
       [] { FakeInjectFault(kFakeRead, 0, kFakeFail, 4); }, true,
       "open 0, write 0 12, read 0 64, close 0, open 0, write 0 4096, write 0 4096, write 0 1808, close 0"},
      {"stream open fails", 0, [] { FakeInjectFault(kFakeOpen, 1, kFakeFail, 0); }, false,
       "open 0, write 0 12, read 0 64, close 0, open 0"},
      {"a chunk fails once and is sent again", 0, [] { FakeInjectFault(kFakeWrite, 2, kFakeFail, 0); }, true,
       "open 0, write 0 12, read 0 64, close 0, open 0, write 0 4096, write 0 4096, write 0 4096, write 0 "
       "1808, "
       "close 0"},
      {"three failures in all", 0,
       [] {
         // Writes 1, 3 and 5 are the first attempts at the three chunks; writes 2, 4 and 6 send
         // them again and succeed.
         for (uint32_t ordinal : {1u, 3u, 5u}) FakeInjectFault(kFakeWrite, ordinal, kFakeFail, 0);
       },
       true,
       "open 0, write 0 12, read 0 64, close 0, open 0, write 0 4096, write 0 4096, write 0 4096, write 0 "
       "4096, "
       "write 0 1808, write 0 1808, close 0"},
      {"the fourth failure ends the stream", 0,
       [] {
         // The allowance of three failures is for the whole stream, not for each chunk: the last
         // chunk has failed only twice when write 6 uses it up. The device is still closed.
         for (uint32_t ordinal : {1u, 3u, 5u, 6u}) FakeInjectFault(kFakeWrite, ordinal, kFakeFail, 0);
       },
       false,
       "open 0, write 0 12, read 0 64, close 0, open 0, write 0 4096, write 0 4096, write 0 4096, write 0 "
       "4096, "
       "write 0 1808, write 0 1808, close 0"},
  };
  const std::vector<uint16_t> samples = Samples(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReset();
    // The script has to follow the reset, so that its faults apply to this case alone.
    c.script();
    EXPECT_EQ(Download(device, c.handle, 5000, samples.data()), c.written);
    EXPECT_EQ(fake::Trace(), c.trace);
    if (c.written) {  // the successful chunk writes carry the samples whole and in order
      std::vector<uint8_t> stream;
      const std::vector<fake::Call> writes = fake::CallsOf(kFakeWrite);
      // The fake records the data of failed writes too. Without the test of the result, a chunk
      // that was sent again would appear twice in the stream.
      for (std::size_t i = 1; i < writes.size(); ++i)
        if (writes[i].result != 0) stream.insert(stream.end(), writes[i].data.begin(), writes[i].data.end());
      EXPECT_EQ(stream, LowByteFirst(samples, 5000));
    }
  }
}

TEST_F(GeneratorTest, DownloadWithoutSamples) {
  EXPECT_FALSE(Download(device, 0, 10, nullptr));
  EXPECT_EQ(fake::Calls().size(), 0u) << "no samples to send: nothing is announced";
  // 0x10000 has 0 in its low 16 bits. The null pointer is therefore never read, while the
  // announcement and an empty stream session still take place.
  EXPECT_TRUE(Download(device, 0, 0x10000, nullptr)) << "a count of 0 needs no samples";
  EXPECT_EQ(fake::Trace(), "open 0, write 0 12, read 0 64, close 0, open 0, close 0");
}

TEST_F(GeneratorTest, AnnouncedWriteCarriesItsValueWord) {
  const std::vector<uint8_t> data = Bytes({1, 2, 3});
  // Four different bytes in the value word show its order on the wire. The odd length of 3 shows
  // that this call counts bytes and does not need whole samples.
  EXPECT_TRUE(AnnouncedWrite(device, 0, 0xA1B2C3D4, data.data(), 3));
  EXPECT_EQ(fake::Hex(fake::Writes().at(0)), "A2 00 00 00 03 00 00 00 D4 C3 B2 A1");
  EXPECT_EQ(fake::Writes().at(1), data);
}

}  // namespace
}  // namespace quorvin
