// quorvin serve --scpi over loopback sockets, against `quorvin --sim serve`: the token rule, the connection
// bounds and hostile clients (an oversized line, 65 connections with and without the token, a client that
// sends without reading, a disconnect in the middle of a block), each seen from the instrument's side through
// the HTTP API as well. The options' refusals, and the peer rule as a table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "server_process.h"
#include "tests/support/scratch_folder.h"
#include "tools/quorvin/serve/scpi_server.h"

namespace {

using json = nlohmann::json;

constexpr int kPatienceMs = 60000;

// One SCPI connection over a plain socket, reading answers line by line with a bounded wait.
class Link {
 public:
  explicit Link(int port) : fd_(Connect(port)) {}
  ~Link() {
    if (fd_ >= 0) close(fd_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void Send(const std::string& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t put = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) return;
      sent += static_cast<std::size_t>(put);
    }
  }
  // One line of answer without its newline; nullopt when the server closed the connection or said nothing
  // in time.
  std::optional<std::string> Line(int patience_ms = kPatienceMs) {
    while (buffer_.find('\n') == std::string::npos) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, patience_ms) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    const std::size_t end = buffer_.find('\n');
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }
  std::optional<std::string> Query(const std::string& query) {
    Send(query + "\n");
    return Line();
  }
  // Whether the server closed the connection (within the patience).
  bool ClosedByServer() {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, kPatienceMs) <= 0) return false;
    char chunk[256];
    return recv(fd_, chunk, sizeof chunk, 0) <= 0;
  }

 private:
  int fd_;
  std::string buffer_;
};

class ScpiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--sim-state", scratch_.Path("instrument.state"), "serve", "--listen", "127.0.0.1:0", "--scpi", "0"});
    ASSERT_TRUE(server_->serving()) << server_->first_line() << server_->Errors();
    const std::string line = server_->NextLine();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, std::regex(R"(TCPIP::127\.0\.0\.1::(\d+)::SOCKET)"))) << line;
    port_ = std::stoi(match[1]);
    http_ = std::make_unique<HttpClient>(server_->host(), server_->port());
    http_->set_read_timeout(kPatienceMs / 1000);
    http_->set_default_headers({{"Authorization", "Bearer " + server_->token()}});
  }

  // A connection that has sent the server's token.
  std::unique_ptr<Link> Authorised() {
    auto link = std::make_unique<Link>(port_);
    link->Send("SYST:TOK \"" + server_->token() + "\"\n");
    return link;
  }
  // What the server has set on the instrument: its controls and its frequency plan.
  json Settings() {
    const HttpResult result = http_->Get("/api/settings");
    if (!result) return json{{"error", result.error}};
    return json::parse(result->body);
  }

  ScratchFolder scratch_{"scpi"};
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<HttpClient> http_;
  int port_ = 0;
};

TEST_F(ScpiServerTest, BeforeTheTokenOnlyIdentifiesAndChangesNothing) {
  const json before = Settings();
  Link link(port_);
  ASSERT_TRUE(link.open());
  // Every kind of change, each refused with -203, and the identity answered.
  for (const char* command : {"OUTP ON", "FREQ 2kHz", "FUNC SQU", "SOUR:DATA #14abcd", "TIM:SCAL:CODE 3",
                              "QUOR:CONT \"DSOSetCoupling\",1,1", "*RST"}) {
    link.Send(std::string(command) + "\n");
    const auto error = link.Query("SYST:ERR?");
    ASSERT_TRUE(error) << command;
    EXPECT_EQ(error->substr(0, 4), "-203") << command << ": " << *error;
  }
  // A wrong token is refused as a value and lets nothing on.
  link.Send("SYST:TOK \"wrong-token-0000000\"\nOUTP ON\n");
  EXPECT_EQ(link.Query("SYST:ERR?").value_or("").substr(0, 4), "-224");
  EXPECT_EQ(link.Query("SYST:ERR?").value_or("").substr(0, 4), "-203");
  const auto identity = link.Query("*IDN?");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->rfind("Quorvin,", 0), 0u) << *identity;
  EXPECT_EQ(Settings(), before);

  // The token lets the same connection on.
  link.Send("SYST:TOK \"" + server_->token() + "\"\nOUTP ON\n");
  EXPECT_EQ(link.Query("OUTP?"), "1");
  EXPECT_NE(Settings(), before);
}

TEST_F(ScpiServerTest, AnOversizedLineIsRefusedAndTheConnectionGoesOn) {
  auto link = Authorised();
  link->Send("OUTP ON;" + std::string(100000, 'X') + "\n");
  EXPECT_EQ(link->Query("SYST:ERR?").value_or("").substr(0, 4), "-363");
  EXPECT_EQ(link->Query("SYST:ERR?"), "0,\"No error\"");
  // The line ran no part of itself.
  EXPECT_EQ(link->Query("OUTP?"), "0");
}

// A block is framed by its header whether it is taken or refused (IEEE 488.2): the bytes of a block too large
// to take, newlines and all, are read and dropped by its stated length, with one -223, and nothing in them
// runs: not "OUTP ON" hidden in the samples, not the samples' 0x0A bytes as empty messages. The same for a
// line too long that carries a block.
TEST_F(ScpiServerTest, NothingInARefusedBlockRuns) {
  auto link = Authorised();
  ASSERT_EQ(link->Query("OUTP?"), "0");
  std::string block(300000, '\x0A');
  const std::string hidden = "\nOUTP ON\n";
  block.replace(1000, hidden.size(), hidden);
  link->Send("DATA #6300000" + block + "\n");
  EXPECT_EQ(link->Query("OUTP?"), "0");
  EXPECT_EQ(link->Query("SYST:ERR:ALL?").value_or("").substr(0, 21), "-223,\"Too much data;t");
  EXPECT_EQ(link->Query("SYST:ERR:COUN?"), "0");
  // The line that is too long anyway.
  link->Send("FUNC SQU;" + std::string(5000, ' ') + "DATA #6300000" + block + "\n");
  EXPECT_EQ(link->Query("SYST:ERR:CODE:ALL?"), "-363");
  EXPECT_EQ(link->Query("OUTP?"), "0");
  EXPECT_EQ(link->Query("FUNC?"), "SIN");
}

// Every query has an answer: on a fresh virtual instrument from its published state, after *RST from the
// reset values, each the same as the panel's settings show. (The meter's range under automatic ranging and
// the trigger level in volts are the two meaning forms that the device library does not publish.)
TEST_F(ScpiServerTest, EveryQueryAnswersBeforeAnySetAndAfterReset) {
  const char* const queries[] = {"TRIG:SOUR?",
                                 "CHAN1:SCAL?",
                                 "CHAN1:DISP?",
                                 "CHAN2:COUP?",
                                 "TIM:SCAL?",
                                 "TRIG:SLOP?",
                                 "TRIG:SWE?",
                                 "TRIG:LEV:CODE?",
                                 "CHAN2:SCAL:CODE?",
                                 "OUTP?",
                                 "FUNC?",
                                 "CONF?",
                                 "SENS:VOLT:RANG:AUTO?",
                                 "SENS:RES:RANG:AUTO?",
                                 "STAT:OPER:COND?",
                                 "STAT:QUES:COND?",
                                 "*TST?",
                                 "*STB?"};
  const auto ask_all = [&](Link& link) {
    for (const char* query : queries) {
      const auto answer = link.Query(query);
      ASSERT_TRUE(answer) << query;
      EXPECT_EQ(link.Query("SYST:ERR?"), "0,\"No error\"") << query << " answered " << *answer;
    }
  };
  auto link = Authorised();
  EXPECT_EQ(link->Query("TRIG:SOUR?"), "CHANNEL1");
  EXPECT_EQ(link->Query("CHAN1:SCAL?"), "+1.00000000E+00");
  EXPECT_EQ(link->Query("CHAN1:DISP?"), "1");
  ask_all(*link);
  link->Send("TIM:SCAL:CODE 5;:CHAN1:COUP AC;:TRIG:SOUR:CODE 2;:OUTP ON;:FUNC SQU;:VOLT 1\n*RST\n");
  ask_all(*link);
  for (const auto& [query, answer] :
       {std::pair{"TIM:SCAL:CODE?", "11"}, std::pair{"CHAN1:COUP?", "DC"}, std::pair{"TRIG:SOUR:CODE?", "1"},
        std::pair{"OUTP?", "0"}, std::pair{"FUNC?", "SIN"}, std::pair{"VOLT?", "+2.00000000E+00"},
        std::pair{"FREQ?", "+1.00016003E+03"}})
    EXPECT_EQ(link->Query(query), answer) << query;
  // The panel shows the same.
  const json settings = Settings();
  for (const json& control : settings["controls"]) {
    if (control["name"] == "DSOSetTimeBase") {
      EXPECT_EQ(control["args"], json({0, 11}));
    }
  }
  EXPECT_EQ(settings["generator"]["shape"], "sine");
}

// When every place is taken, a new connection takes the place of the oldest one without the token, so that
// clients that never send it cannot lock the others out; when every one has sent it, the new one is closed.
TEST_F(ScpiServerTest, WhenFullTheOldestWithoutTheTokenMakesRoom) {
  const auto served = [](Link& link) { return link.Query("*IDN?").value_or("").rfind("Quorvin,", 0) == 0; };
  std::vector<std::unique_ptr<Link>> links;
  links.push_back(Authorised());
  ASSERT_EQ(links.back()->Query("*OPC?"), "1");
  while (links.size() < tool::serve::kMostScpiConnections) {
    links.push_back(std::make_unique<Link>(port_));
    ASSERT_TRUE(served(*links.back())) << "connection " << links.size();
  }
  links.push_back(std::make_unique<Link>(port_));
  EXPECT_TRUE(served(*links.back())) << "the 65th connection";
  EXPECT_TRUE(links[1]->ClosedByServer()) << "the oldest without the token made room";
  EXPECT_EQ(links[0]->Query("*OPC?"), "1") << "the oldest of all, with the token, kept its place";
  links.erase(links.begin() + 1);

  // Every one sends the token: one more is closed at once.
  for (std::size_t i = 1; i < links.size(); ++i) {
    links[i]->Send("SYST:TOK \"" + server_->token() + "\"\n");
    ASSERT_EQ(links[i]->Query("*OPC?"), "1") << "connection " << i;
  }
  Link extra(port_);
  EXPECT_TRUE(extra.ClosedByServer());
  // One goes: a new one is served (the server learns of the end a little later: a bounded retry).
  links.pop_back();
  bool room = false;
  for (int attempt = 0; attempt < 100 && !room; ++attempt) {
    Link next(port_);
    next.Send("*IDN?\n");
    room = next.Line(2000).has_value();
    if (!room) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(room);
  // The HTTP side never noticed.
  EXPECT_TRUE(http_->Get("/api/info").has_value());
}

// The most a TCP buffer of the given kind grows to on this machine ("4096 131072 33554432": the last).
std::size_t LargestTcpBuffer(const char* kind) {
  std::ifstream file(std::string("/proc/sys/net/ipv4/tcp_") + kind);
  std::size_t least = 0, initial = 0, most = 0;
  file >> least >> initial >> most;
  return std::max<std::size_t>(most, 4u * 1024 * 1024);
}

TEST_F(ScpiServerTest, AClientThatSendsWithoutReadingIsHeldBackAndLosesNothing) {
  auto flood = Authorised();
  fcntl(flood->fd(), F_SETFL, fcntl(flood->fd(), F_GETFL) | O_NONBLOCK);
  const int small = 16384;  // the client's own buffers kept small: the server's side is what holds back
  setsockopt(flood->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(flood->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Queries until the socket takes no more for a while: the server stopped reading it. What the kernel holds
  // is bounded by the machine's buffers: the server's receiving one full of queries, and the answers (a third
  // of their size) in the server's sending one; twice that, and the server read without end.
  const std::string query = "*OPC?\n";
  const std::size_t held = LargestTcpBuffer("rmem") + 3 * LargestTcpBuffer("wmem") + 65536 + 4 * small;
  std::size_t bytes = 0;  // sent of an endless run of the query
  int stalls = 0;
  while (stalls < 20 && bytes < 2 * held) {
    const std::size_t at = bytes % query.size();
    const ssize_t put = send(flood->fd(), query.data() + at, query.size() - at, MSG_NOSIGNAL);
    if (put > 0) {
      bytes += static_cast<std::size_t>(put);
      stalls = 0;
    } else {
      ++stalls;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_LT(bytes, 2 * held) << "the server read without end";
  // Meanwhile another connection is served at once.
  auto other = Authorised();
  EXPECT_EQ(other->Query("*IDN?").value_or("").rfind("Quorvin,", 0), 0u);
  EXPECT_EQ(http_->Get("/api/info").value_or(HttpAnswer{}).status, 200);
  // Every query sent is answered, in order, once the client reads.
  fcntl(flood->fd(), F_SETFL, fcntl(flood->fd(), F_GETFL) & ~O_NONBLOCK);
  const std::size_t sent = bytes / query.size();  // whole queries; the rest of a partial one comes last
  std::size_t answered = 0;
  while (answered < sent) {
    const auto line = flood->Line();
    ASSERT_TRUE(line) << answered << " of " << sent;
    ASSERT_EQ(*line, "1");
    ++answered;
  }
  if (bytes % query.size() != 0) {
    flood->Send(query.substr(bytes % query.size()));
    EXPECT_EQ(flood->Line(), "1");
  }
  EXPECT_EQ(flood->Query("SYST:ERR?"), "0,\"No error\"");
}

TEST_F(ScpiServerTest, ADisconnectInTheMiddleOfABlockChangesNothing) {
  const json before = Settings();
  {
    auto link = Authorised();
    EXPECT_EQ(link->Query("*OPC?"), "1");
    link->Send("SOUR:DATA #3200" + std::string(120, '\x40'));  // 120 of the 200 bytes, then gone
  }
  auto next = Authorised();
  EXPECT_EQ(next->Query("FUNC?"), "SIN");
  EXPECT_EQ(next->Query("SYST:ERR?"), "0,\"No error\"");
  EXPECT_EQ(Settings(), before);
}

// *RST sets every control of the reset column to its reset value (the scope's and the meter's too), and
// never sends an irreversible one.
TEST_F(ScpiServerTest, ResetPutsTheGeneratorBackAndNeverCallsTheFactorySetUp) {
  // What the virtual instrument's saved state holds (the server saves it after every acknowledged change).
  const auto state = [this] {
    std::ifstream in(scratch_.Path("instrument.state"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto link = Authorised();
  link->Send("TIM:SCAL:CODE 5;:OUTP ON;:FUNC SQU;:VOLT 1\n*RST\n");
  EXPECT_EQ(link->Query("OUTP?"), "0");
  EXPECT_EQ(link->Query("FUNC?"), "SIN");
  EXPECT_EQ(link->Query("VOLT?"), "+2.00000000E+00");
  EXPECT_EQ(link->Query("SYST:ERR?"), "0,\"No error\"");
  EXPECT_NE(state().find("slot 0 set 28 0 11\n"), std::string::npos) << state();
  EXPECT_NE(state().find("slot 0 set 59 0 0\n"), std::string::npos) << state();
  // The factory set-up itself only when confirmed.
  link->Send("QUOR:CONT \"DSOFactorySetup\"\n");
  EXPECT_EQ(link->Query("SYST:ERR?").value_or("").substr(0, 4), "-203");
  EXPECT_NE(state().find("slot 0 set 28 0 11\n"), std::string::npos);
  link->Send("QUOR:CONT:CONF \"DSOFactorySetup\"\n");
  EXPECT_EQ(link->Query("SYST:ERR?"), "0,\"No error\"");
  EXPECT_EQ(state().find("slot 0 set 28 "), std::string::npos) << state();
}

// The meter's ranges by the values the virtual instrument publishes for its range codes ("4.000 V" is code 2
// of DMMSetVoltRange), with manual and automatic ranging by its ranging codes; the current ranges, whose
// labels name two sets, are left to QUORvin:CONTrol.
TEST_F(ScpiServerTest, MeterRangesByThePublishedValues) {
  auto link = Authorised();
  struct Case {
    const char* command;
    const char* query;
    const char* answer;
  };
  for (const Case& c :
       {Case{"SENS:VOLT:RANG 3", "SENS:VOLT:RANG?", "+4.00000000E+00"}, Case{"", "SENS:VOLT:RANG:AUTO?", "0"},
        Case{"", "SENS:VOLT:RANG? MIN", "+4.00000000E-02"},
        Case{"", "SENS:VOLT:RANG? MAX", "+1.00000000E+03"},
        Case{"CONF:RES 5000", "SENS:RES:RANG?", "+4.00000000E+04"},
        Case{"SENS:VOLT:RANG:AUTO ON", "SENS:VOLT:RANG:AUTO?", "1"},
        Case{"MEAS:VOLT:DC? 0.3", "SENS:VOLT:RANG?", "+4.00000000E-01"}}) {
    SCOPED_TRACE(c.command);
    if (*c.command != '\0') link->Send(std::string(c.command) + "\n");
    if (std::string(c.command).find('?') != std::string::npos) {
      ASSERT_TRUE(link->Line());  // the reading
    }
    EXPECT_EQ(link->Query(c.query), c.answer);
    EXPECT_EQ(link->Query("SYST:ERR?"), "0,\"No error\"");
  }
  json ranges;
  const json settings = Settings();
  for (const json& control : settings["controls"])
    if (control["name"] == "DMMSetVoltRange" || control["name"] == "DMMSetOHMRange")
      ranges.push_back(control);
  EXPECT_EQ(
      ranges,
      json::parse(R"([{"name": "DMMSetOHMRange", "args": [2]}, {"name": "DMMSetVoltRange", "args": [1]}])"))
      << ranges;
  for (const Case& c :
       {Case{"SENS:VOLT:RANG 2000", "SYST:ERR?", "-222"}, Case{"SENS:CURR:RANG 1", "SYST:ERR?", "-221"},
        Case{"SENS:VOLT:RANG:AUTO ON;:SENS:VOLT:RANG?", "SYST:ERR?", "-230"}}) {
    link->Send(std::string(c.command) + "\n");
    EXPECT_EQ(link->Query(c.query).value_or("").substr(0, 4), c.answer) << c.command;
  }
}

// MIN, MAX and DEF answer what the instrument does with them: the query of a limit is what setting it then
// gives (FREQuency? MIN is what FREQuency MIN plays: 1 Hz asked plays 1.00000256 Hz).
TEST_F(ScpiServerTest, MinAndMaxAnswerWhatTheInstrumentDoes) {
  auto link = Authorised();
  EXPECT_EQ(link->Query("FREQ? MIN"), "+1.00000256E+00");
  EXPECT_EQ(link->Query("FREQ? MAX"), "+2.00000000E+08");
  struct Case {
    const char* header;  // the setting; its query is the header with '?'
    const char* limit;
  };
  for (const Case& c :
       {Case{"FREQ", "MIN"}, Case{"FREQ", "MAX"}, Case{"FREQ", "DEF"}, Case{"VOLT", "MIN"},
        Case{"VOLT", "MAX"}, Case{"TIM:SCAL", "MIN"}, Case{"TIM:SCAL", "MAX"}, Case{"CHAN2:SCAL", "MIN"},
        Case{"CHAN2:SCAL", "MAX"}, Case{"TIM:SCAL:CODE", "MAX"}, Case{"CHAN1:COUP:CODE", "MIN"},
        Case{"SENS:VOLT:RANG", "MIN"}, Case{"SENS:RES:RANG", "MAX"}}) {
    const std::string header = c.header;
    SCOPED_TRACE(header + " " + c.limit);
    const auto named = link->Query(header + "? " + c.limit);
    ASSERT_TRUE(named);
    link->Send(header + " " + c.limit + "\n");
    EXPECT_EQ(link->Query(header + "?"), named);
    EXPECT_EQ(link->Query("SYST:ERR?"), "0,\"No error\"");
  }
  // Below MIN and above MAX: -222, and nothing changes.
  link->Send("FREQ 0.5\nFREQ 2.1E8\nVOLT 5.1\n");
  EXPECT_EQ(link->Query("SYST:ERR:CODE:ALL?"), "-222,-222,-222");
  // The HTTP API plays the same for the same frequency.
  link->Send("FREQ MIN\n");
  EXPECT_EQ(link->Query("*OPC?"), "1");
  EXPECT_EQ(Settings()["frequency"]["frequency"], 1.0000025600065537) << Settings();
}

// IEEE 488.2's non-decimal numbers where a number is allowed, never taken for a block.
TEST_F(ScpiServerTest, NonDecimalNumbers) {
  auto link = Authorised();
  EXPECT_EQ(link->Query("FREQ #H3E8;FREQ?"), "+1.00016003E+03");
  EXPECT_EQ(link->Query("TIM:SCAL:CODE #B1100;CODE?"), "12");
  EXPECT_EQ(link->Query("*ESE #Q40;*ESE?"), "32");
  EXPECT_EQ(link->Query("SYST:ERR?"), "0,\"No error\"");
}

// The status model of IEEE 488.2 and SCPI-1999: the self-test, the conditions of STATus:OPERation (bit 8,
// the generator's output) and STATus:QUEStionable (bit 0, a voltage overload), their events and summary
// bits, and -350 setting DDE.
TEST_F(ScpiServerTest, StatusModel) {
  auto link = Authorised();
  EXPECT_EQ(link->Query("*TST?"), "0");
  EXPECT_EQ(link->Query("SYST:VERS?"), "1999.0");
  EXPECT_EQ(link->Query("STAT:OPER:COND?;:STAT:QUES:COND?"), "0;0");
  link->Send("STAT:OPER:ENAB 256;:STAT:QUES:ENAB 1;:OUTP ON\n");
  EXPECT_EQ(link->Query("STAT:OPER:COND?"), "256");
  EXPECT_EQ(link->Query("*STB?"), "128");
  link->Send("OUTP OFF\n");
  EXPECT_EQ(link->Query("STAT:OPER:COND?;:STAT:OPER?;:STAT:OPER?"), "0;256;0");
  // 1.65 V on the 40 mV range is an overload: QUEStionable bit 0, its summary bit 3 in the status byte.
  EXPECT_EQ(link->Query("MEAS:VOLT:DC? 0.04"), "+9.9E+37");
  EXPECT_EQ(link->Query("STAT:QUES:COND?;*STB?"), "1;24");  // and MAV (16): the first answer waits
  EXPECT_NE(link->Query("MEAS:VOLT:DC? AUTO"), "+9.9E+37");
  EXPECT_EQ(link->Query("STAT:QUES:COND?;:STAT:QUES?;*STB?"), "0;1;16");
  link->Send("STAT:PRES\n");
  EXPECT_EQ(link->Query("STAT:OPER:ENAB?;:STAT:QUES:ENAB?;:STAT:QUES:PTR?"), "0;0;32767");
  // Twenty errors: 15 kept, the 16th place -350; the event register has CME and DDE.
  std::string errors;
  for (int i = 0; i < 20; ++i) errors += "FOO\n";
  link->Send(errors);
  EXPECT_EQ(link->Query("*ESR?"), "40");
  const auto codes = link->Query("SYST:ERR:CODE:ALL?");
  ASSERT_TRUE(codes);
  EXPECT_EQ(codes->substr(codes->size() - 9), "-113,-350") << *codes;
  EXPECT_EQ(link->Query("SYST:ERR:ALL?"), "0,\"No error\"");
}

// An instrument that stops answering: QUEStionable bit 10, and *TST? says its device information failed.
TEST(ScpiStatus, AnInstrumentThatStopsAnswering) {
  ServerProcess server({"--sim", "serve", "--listen", "127.0.0.1:0", "--scpi", "0"});
  ASSERT_TRUE(server.serving()) << server.Errors();
  std::smatch match;
  const std::string line = server.NextLine();
  ASSERT_TRUE(std::regex_search(line, match, std::regex(R"(::(\d+)::SOCKET)"))) << line;
  HttpClient http(server.host(), server.port());
  http.set_default_headers({{"Authorization", "Bearer " + server.token()}});
  Link link(std::stoi(match[1]));
  link.Send("SYST:TOK \"" + server.token() + "\"\n");
  const auto slots = [&](int mask) {
    const auto answer =
        http.Post("/api/virtual", R"({"call": "VirtualSetSlots", "args": [)" + std::to_string(mask) + "]}",
                  "application/json");
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error);
  };
  slots(0);  // the instrument is gone from its slot
  EXPECT_EQ(link.Query("*TST?"), "1");
  EXPECT_EQ(link.Query("STAT:QUES:COND?"), "1024");
  slots(1);
  EXPECT_EQ(link.Query("*TST?"), "0");
  EXPECT_EQ(link.Query("STAT:QUES:COND?;:STAT:QUES?"), "0;1024");
}

// No idle close by default: an idle connection stays open, as a LAN instrument's does, and TCP keep-alive
// finds a peer that went away (the server's socket shows its keep-alive timer). --scpi-idle closes a silent
// connection after that many seconds.
TEST_F(ScpiServerTest, IdleConnectionsStayOpenUnderKeepAlive) {
  auto link = Authorised();
  ASSERT_EQ(link->Query("*OPC?"), "1");
  sockaddr_in mine{};
  socklen_t size = sizeof mine;
  ASSERT_EQ(getsockname(link->fd(), reinterpret_cast<sockaddr*>(&mine), &size), 0);
  // The server's end of this connection, as ss(8) lists it: its timer is the keep-alive one.
  const std::string command = "ss -tnoH '( sport = :" + std::to_string(port_) +
                              " and dport = :" + std::to_string(ntohs(mine.sin_port)) + " )' 2>&1";
  FILE* ss = popen(command.c_str(), "r");
  ASSERT_NE(ss, nullptr);
  std::string listing;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, ss) != nullptr) listing += chunk;
  const int status = pclose(ss);
  if (status != 0) GTEST_SKIP() << "no ss(8) to list the server's socket (package iproute2): " << listing;
  EXPECT_NE(listing.find("ESTAB"), std::string::npos) << listing;
  EXPECT_NE(listing.find("timer:(keepalive"), std::string::npos) << listing;
}

TEST(ScpiIdle, ASilentConnectionIsClosedAfterTheIdleLimit) {
  ServerProcess server({"--sim", "serve", "--listen", "127.0.0.1:0", "--scpi", "0", "--scpi-idle", "0.2"});
  ASSERT_TRUE(server.serving()) << server.Errors();
  std::smatch match;
  const std::string line = server.NextLine();
  ASSERT_TRUE(std::regex_search(line, match, std::regex(R"(::(\d+)::SOCKET)"))) << line;
  Link link(std::stoi(match[1]));
  EXPECT_TRUE(link.Query("*IDN?"));
  EXPECT_TRUE(link.ClosedByServer());
}

TEST(ScpiOptions, RefusedBeforeAnythingListens) {
  struct Case {
    std::vector<std::string> options;
    std::string words;
  };
  const Case cases[] = {
      {{"--scpi", "0.0.0.0:0"}, "--scpi-allow"},
      {{"--scpi-allow", "10.0.0.0/8"}, "--scpi-allow is for --scpi"},
      {{"--scpi", "0.0.0.0:0", "--scpi-allow", "10.0.0.0/33"}, "CIDR"},
      {{"--scpi", "0.0.0.0:0", "--scpi-allow", "10.0.0.0/8,"}, "CIDR"},
      {{"--scpi", "0.0.0.0:0", "--scpi-allow", "10.0.0.0/8", "--no-token"}, "--no-token"},
      {{"--scpi", "99999"}, "[HOST:]PORT"},
      {{"--scpi-idle", "10"}, "--scpi-idle is for --scpi"},
      {{"--scpi", "0", "--scpi-idle", "-1"}, "--scpi-idle"},
  };
  for (const Case& entry : cases) {
    std::vector<std::string> arguments{"--sim", "serve", "--listen", "127.0.0.1:0"};
    arguments.insert(arguments.end(), entry.options.begin(), entry.options.end());
    ServerProcess server(arguments);
    EXPECT_FALSE(server.serving()) << entry.options[0];
    EXPECT_EQ(server.Wait(), 2) << entry.options[0];
    EXPECT_NE(server.Errors().find(entry.words), std::string::npos) << entry.options[0];
  }
}

TEST(ScpiPeers, LoopbackOrInsideAnAllowedNetwork) {
  const auto allowed = tool::serve::ParseAllowList("192.168.1.0/24,10.1.2.3,fd00::/8");
  ASSERT_TRUE(allowed);
  struct Case {
    const char* peer;
    bool admitted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},          {"127.1.2.3", true},       {"::1", true},
      {"192.168.1.77", true},       {"192.168.2.1", false},    {"10.1.2.3", true},
      {"10.1.2.4", false},          {"fd12::1", true},         {"fe80::1", false},
      {"::ffff:192.168.1.5", true}, {"::ffff:8.8.8.8", false}, {"8.8.8.8", false},
  };
  for (const Case& entry : cases)
    EXPECT_EQ(tool::serve::PeerAllowed(boost::asio::ip::make_address(entry.peer), *allowed), entry.admitted)
        << entry.peer;
  EXPECT_FALSE(tool::serve::PeerAllowed(boost::asio::ip::make_address("192.168.1.1"), {}));
  for (const char* wrong : {"", "10.0.0.0/", "10.0.0.0/x", "host.example", "10.0.0.0/8,,1.2.3.4", "::/129"})
    EXPECT_FALSE(tool::serve::ParseAllowList(wrong)) << wrong;
}

}  // namespace
