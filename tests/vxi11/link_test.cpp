// One VXI-11 link's message exchange over a SCPI session, against the fake instrument: END ends a message,
// reads end at the message's end, the requested size or the termination character, the status byte's MAV,
// device clear, trigger, the token rule and the back-pressure bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/scpi/fake_instrument.h"
#include "tools/quorvin/scpi/commands.h"
#include "tools/quorvin/vxi11/link.h"

namespace {

using vxi11::Link;

class LinkTest : public ::testing::Test {
 protected:
  Link MakeLink(bool token = false, scpi::SessionLimits limits = {}) {
    std::function<bool(std::string_view)> check;
    if (token) check = [](std::string_view given) { return given == "secret-token-0123"; };
    return Link(instrument, scpi::Commands(), check, limits);
  }
  // The whole next response message, read in pieces of `size`.
  static std::string ReadAll(Link& link, std::size_t size = 1 << 20) {
    std::string all;
    for (;;) {
      const Link::Read read = link.ReadAnswer(size, std::nullopt);
      if (read.error != vxi11::kNoError) return all + "<error " + std::to_string(read.error) + ">";
      all += read.data;
      if (read.reason & vxi11::kReasonEnd) return all;
    }
  }
  scpi::testing::FakeInstrument instrument;
};

TEST_F(LinkTest, EndEndsAMessageAsANewlineDoes) {
  Link link = MakeLink();
  EXPECT_EQ(link.Write("*IDN", false).error, vxi11::kNoError);
  EXPECT_EQ(link.ReadAnswer(100, std::nullopt).error, vxi11::kIoTimeout) << "not a whole message yet";
  const Link::Written written = link.Write("?", true);
  EXPECT_EQ(written.error, vxi11::kNoError);
  EXPECT_EQ(written.size, 1u);
  EXPECT_EQ(ReadAll(link).substr(0, 8), "Quorvin,");
  link.Write("FREQ 2000\n", true);  // a newline already ends it: no empty message after it
  link.Write("FREQ?", true);
  EXPECT_EQ(ReadAll(link), "+2.00000000E+03\n");
  EXPECT_EQ(ReadAll(link), "<error 15>") << "nothing more to read: at once, not after io_timeout";
}

TEST_F(LinkTest, EachResponseMessageEndsItsOwnReads) {
  Link link = MakeLink();
  link.Write("FREQ?\nOUTP?;FREQ?\n", true);
  const Link::Read first = link.ReadAnswer(100, std::nullopt);
  EXPECT_EQ(first.data, "+1.00000000E+03\n");
  EXPECT_EQ(first.reason, vxi11::kReasonEnd);
  EXPECT_EQ(ReadAll(link), "0;+1.00000000E+03\n");

  struct Case {
    std::size_t size;
    std::optional<char> term_char;
    std::vector<std::pair<std::string, int32_t>> reads;  // data, reason
  };
  const std::vector<Case> cases = {
      {4, std::nullopt, {{"0;+1", 1}, {".000", 1}, {"0000", 1}, {"0E+0", 1}, {"3\n", 4}}},
      {18, std::nullopt, {{"0;+1.00000000E+03\n", 1 | 4}}},
      {100, ';', {{"0;", 2}, {"+1.00000000E+03\n", 4}}},
      {100, '\n', {{"0;+1.00000000E+03\n", 2 | 4}}},
      {1, ';', {{"0", 1}, {";", 1 | 2}}},
  };
  for (const Case& c : cases) {
    link.Write("OUTP?;FREQ?", true);
    std::vector<std::pair<std::string, int32_t>> reads;
    for (;;) {
      const Link::Read read = link.ReadAnswer(c.size, c.term_char);
      ASSERT_EQ(read.error, vxi11::kNoError);
      reads.emplace_back(read.data, read.reason);
      if ((read.reason & vxi11::kReasonEnd) || reads.size() == c.reads.size()) break;
    }
    EXPECT_EQ(reads, c.reads) << "size " << c.size;
    link.Clear();
  }
}

TEST_F(LinkTest, ABlockWithNewlinesInsideIsOneMessage) {
  Link link = MakeLink();
  // Samples 0x0A0A and 0x000A: newlines inside the block are data, not the end of the message.
  const std::string block = "DATA #14" + std::string("\n\n\n\0\n", 5);
  const Link::Written written = link.Write(std::string_view(block.data(), block.size()), false);
  EXPECT_EQ(written.size, block.size());
  link.Write("FUNC?", true);
  EXPECT_EQ(ReadAll(link), "USER\n");
  link.Write("SYST:ERR?", true);
  EXPECT_EQ(ReadAll(link), "0,\"No error\"\n");
}

TEST_F(LinkTest, StatusByteClearAndTrigger) {
  Link link = MakeLink();
  EXPECT_EQ(link.StatusByte() & scpi::kMessageAvailableBit, 0);
  link.Write("*IDN?;BOGus\n*IDN?\n", true);
  EXPECT_EQ(link.StatusByte() & scpi::kMessageAvailableBit, scpi::kMessageAvailableBit);
  EXPECT_EQ(link.StatusByte() & scpi::kErrorQueueBit, scpi::kErrorQueueBit);
  link.Write("FREQ 5", false);       // a message left incomplete
  link.ReadAnswer(3, std::nullopt);  // and an answer half read
  link.Clear();
  EXPECT_EQ(link.StatusByte() & scpi::kMessageAvailableBit, 0) << "device clear drops the answers";
  link.Write("00\n", true);
  link.Write("FREQ?", true);
  EXPECT_EQ(ReadAll(link), "+1.00000000E+03\n") << "and the message it interrupted: 00 was no frequency";
  link.Write("SYST:ERR?", true);
  EXPECT_EQ(ReadAll(link), "-113,\"Undefined header\"\n") << "but not the error queue";
  link.Write("SYST:ERR?", true);
  EXPECT_EQ(ReadAll(link).substr(0, 4), "-102") << "the rest of the interrupted message, 00, was refused";

  instrument.calls.clear();
  link.Trigger();
  EXPECT_EQ(instrument.calls, std::vector<std::string>{"ReadMeter()"});
  link.Write("FETC?", true);
  EXPECT_EQ(ReadAll(link), "+1.65200000E+00\n");
}

TEST_F(LinkTest, BeforeTheTokenOnlyIdentityAndNoTrigger) {
  Link link = MakeLink(true);
  EXPECT_FALSE(link.Authorised());
  link.Trigger();
  link.Write("OUTP ON", true);
  EXPECT_TRUE(instrument.calls.empty());
  link.Write("SYST:ERR?;*IDN?", true);
  EXPECT_EQ(ReadAll(link).substr(0, 4), "-203");
  link.Write("SYST:TOK 'secret-token-0123'", true);
  EXPECT_TRUE(link.Authorised());
  link.Write("SYST:ERR?", true);
  EXPECT_EQ(ReadAll(link).substr(0, 4), "-203") << "the trigger before the token was refused too";
}

TEST_F(LinkTest, AClientThatNeverReadsIsHeldAtTheBound) {
  scpi::SessionLimits limits;
  limits.output = 64;
  Link link = MakeLink(false, limits);
  std::string queries;
  for (int i = 0; i < 20; ++i) queries += "FREQ?\n";  // 16 bytes of answer each
  const Link::Written written = link.Write(queries, true);
  EXPECT_EQ(written.error, vxi11::kIoTimeout);
  EXPECT_EQ(written.size, 4 * 6u) << "four answers reach the bound; the rest is not taken";
  EXPECT_EQ(link.Write("FREQ?\n", true).size, 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ReadAll(link), "+1.00000000E+03\n");
  EXPECT_EQ(link.Write(queries.substr(written.size), true).error, vxi11::kIoTimeout) << "the next four";
}

}  // namespace
