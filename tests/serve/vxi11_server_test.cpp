// quorvin serve --vxi11 over loopback against `quorvin --sim serve` (the portmapper left out: a test on the
// host binds no fixed port): hostile records and calls, the link rules (token, ownership, bounds), slow
// clients, the lock with its waits and device_abort, reads and writes, and the options' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "rpc_client.h"
#include "server_process.h"
#include "tests/support/scratch_folder.h"

namespace {

using vxi11::kDeviceLock;
using vxi11::kWaitLock;

class Vxi11ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--sim-state", scratch_.Path("instrument.state"), "serve", "--listen",
                                 "127.0.0.1:0", "--vxi11", "0", "--vxi11-portmapper", "none"});
    ASSERT_TRUE(server_->serving()) << server_->first_line() << server_->Errors();
    const std::string line = server_->NextLine();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match,
                                  std::regex(R"(core channel on port (\d+), abort channel on port (\d+))")))
        << line;
    core_ = std::stoi(match[1]);
    abort_ = std::stoi(match[2]);
    EXPECT_NE(line.find("no portmapper (--vxi11-portmapper none)"), std::string::npos) << line;
  }

  // A connection with a link that has sent the token.
  std::unique_ptr<Vxi11Client> Authorised(uint32_t* lid) {
    auto client = std::make_unique<Vxi11Client>(core_);
    const Vxi11Client::Link link = client->CreateLink();
    EXPECT_EQ(link.error, 0);
    *lid = link.lid;
    EXPECT_EQ(client->Write(link.lid, "SYST:TOK \"" + server_->token() + "\"").error, 0);
    return client;
  }
  // Whether the server still serves: a new link answers *IDN?.
  bool Serving() {
    Vxi11Client client(core_);
    const Vxi11Client::Link link = client.CreateLink();
    return link.error == 0 && client.Query(link.lid, "*IDN?").rfind("Quorvin,", 0) == 0;
  }

  ScratchFolder scratch_{"vxi11"};
  std::unique_ptr<ServerProcess> server_;
  int core_ = 0;
  int abort_ = 0;
};

TEST_F(Vxi11ServerTest, TheTokenRuleAndLinksThatBelongToTheirConnection) {
  Vxi11Client bare(core_);
  const Vxi11Client::Link link = bare.CreateLink();
  ASSERT_EQ(link.error, 0);
  EXPECT_EQ(link.abort_port, static_cast<uint32_t>(abort_));
  EXPECT_EQ(link.most_receive, 262144u);
  EXPECT_EQ(bare.Query(link.lid, "*IDN?").rfind("Quorvin,", 0), 0u);
  EXPECT_EQ(bare.Query(link.lid, "OUTP ON;:SYST:ERR?").substr(0, 4), "-203");
  EXPECT_EQ(bare.Generic(vxi11::kDeviceTrigger, link.lid), 0);
  EXPECT_EQ(bare.Query(link.lid, "SYST:ERR?").substr(0, 4), "-203") << "no trigger before the token either";
  EXPECT_EQ(bare.CreateLink(false, 0, "inst1").error, vxi11::kDeviceNotAccessible);

  uint32_t mine = 0;
  auto owner = Authorised(&mine);
  EXPECT_EQ(owner->Query(mine, "*OPC?"), "1\n");
  // Another connection cannot borrow the link that sent the token.
  for (const auto& call : {std::function<int32_t()>([&] { return bare.Write(mine, "OUTP ON").error; }),
                           std::function<int32_t()>([&] { return bare.ReadOnce(mine).error; }),
                           std::function<int32_t()>([&] { return bare.Generic(vxi11::kDeviceClear, mine); }),
                           std::function<int32_t()>([&] { return bare.OfLink(vxi11::kDestroyLink, mine); })})
    EXPECT_EQ(call(), vxi11::kInvalidLink);
  EXPECT_EQ(owner->Query(mine, "*OPC?"), "1\n");
  EXPECT_EQ(owner->OfLink(vxi11::kDestroyLink, mine), 0);
  EXPECT_EQ(owner->Write(mine, "*IDN?").error, vxi11::kInvalidLink) << "gone with destroy_link";
}

TEST_F(Vxi11ServerTest, HostileRecordsAndCallsCloseOrAreRefusedAndChangeNothing) {
  const auto header = [](uint32_t word) {
    rpc::XdrWriter out;
    out.Unsigned(word);
    return out.Take();
  };
  std::string empty_fragments;
  for (int i = 0; i < 70000; ++i) empty_fragments += header(0);
  RpcClient writer(core_);  // only for its records
  rpc::XdrWriter lying;
  for (uint32_t word : {1u, 0u, 0u, 8u, 0x40000000u}) lying.Unsigned(word);  // data "of 1 GiB"
  rpc::XdrWriter oversized;
  for (uint32_t word : {1u, 0u, 0u, 8u}) oversized.Unsigned(word);
  oversized.Opaque(std::string(262144 + 100, 'x'));
  rpc::XdrWriter long_credential;
  for (uint32_t word : {9u, 0u, 2u, vxi11::kCoreProgram, 1u, 0u, 1u}) long_credential.Unsigned(word);
  long_credential.Opaque(std::string(600, 'c'));
  long_credential.Unsigned(0);
  long_credential.Unsigned(0);

  struct Case {
    const char* what;
    std::string bytes;
    bool closes;
    bool accepted = true;
    uint32_t stat = 0;
  };
  const std::vector<Case> cases = {
      {"a fragment of 2 GiB", header(0xFFFFFFFF) + "xxxx", true},
      {"a record past the bound", header(0x80000000u | (262144 + 8192)) + std::string(8192, 'x'), true},
      {"70000 empty fragments", empty_fragments, true},
      {"an empty record", header(0x80000000u), true},
      {"a reply for a call", rpc::Frame(std::string("\0\0\0\1\0\0\0\1\0\0\0\0", 12)), true},
      {"RPC version 3", rpc::Frame(writer.CallRecord(vxi11::kCoreProgram, 1, 0, {}).replace(8, 4, header(3))),
       false, false, 0},
      {"a credential of 600 bytes", rpc::Frame(long_credential.bytes()), false, false, 1},
      {"another program", rpc::Frame(writer.CallRecord(100003, 3, 0, {})), false, true, 1},
      {"VXI-11 version 2", rpc::Frame(writer.CallRecord(vxi11::kCoreProgram, 2, 0, {})), false, true, 2},
      {"procedure 99", rpc::Frame(writer.CallRecord(vxi11::kCoreProgram, 1, 99, {})), false, true, 3},
      {"a write whose data claims 1 GiB",
       rpc::Frame(writer.CallRecord(vxi11::kCoreProgram, 1, 11, lying.bytes())), false, true, 4},
      {"create_link cut short", rpc::Frame(writer.CallRecord(vxi11::kCoreProgram, 1, 10, header(1))), false,
       true, 4},
  };
  for (const Case& c : cases) {
    RpcClient client(core_);
    client.SendRaw(c.bytes);
    if (c.closes) {
      EXPECT_TRUE(client.ClosedByServer()) << c.what;
      continue;
    }
    const std::optional<RpcReply> reply = ParseReply(client.Reply());
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->accepted, c.accepted) << c.what;
    EXPECT_EQ(reply->stat, c.stat) << c.what;
    // The connection goes on: a NULL call is answered.
    client.Send(vxi11::kCoreProgram, 1, 0, {});
    const std::optional<RpcReply> ping = ParseReply(client.Reply());
    EXPECT_TRUE(ping && ping->accepted && ping->stat == 0) << c.what;
  }
  // More data than maxRecvSize in a record within the bound: "parameter error".
  Vxi11Client client(core_);
  const Vxi11Client::Link link = client.CreateLink();
  client.rpc.Send(vxi11::kCoreProgram, 1, vxi11::kDeviceWrite, [&] {
    rpc::XdrWriter out;
    for (uint32_t word : {link.lid, 0u, 0u, 8u}) out.Unsigned(word);
    out.Opaque(std::string(262144 + 100, 'x'));
    return out.Take();
  }());
  EXPECT_EQ(client.TakeWritten().error, vxi11::kParameterError);
  EXPECT_EQ(client.Query(link.lid, "SYST:ERR?"), "0,\"No error\"\n") << "none of it reached the session";
  EXPECT_TRUE(Serving());
}

TEST_F(Vxi11ServerTest, ASlowClientHoldsNoOtherLink) {
  Vxi11Client slow(core_);
  const Vxi11Client::Link slow_link = slow.CreateLink();
  ASSERT_EQ(slow_link.error, 0);
  // Half a write record, then nothing for now.
  rpc::XdrWriter arguments;
  for (uint32_t word : {slow_link.lid, 0u, 0u, vxi11::kEnd}) arguments.Unsigned(word);
  arguments.Opaque("*IDN?");
  const std::string record =
      rpc::Frame(slow.rpc.CallRecord(vxi11::kCoreProgram, 1, vxi11::kDeviceWrite, arguments.bytes()));
  slow.rpc.SendRaw(record.substr(0, 20));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Serving()) << "while the slow client is in the middle of a record";
  // The rest, a byte at a time: the call is answered whole.
  for (std::size_t at = 20; at < record.size(); ++at) slow.rpc.SendRaw(record.substr(at, 1));
  EXPECT_EQ(slow.TakeWritten().error, 0);
  EXPECT_EQ(slow.ReadOnce(slow_link.lid).data.rfind("Quorvin,", 0), 0u);
}

TEST_F(Vxi11ServerTest, WhenFullTheOldestLinkWithoutTheTokenMakesRoom) {
  std::vector<uint32_t> lids;
  auto first = std::make_unique<Vxi11Client>(core_);
  for (int i = 0; i < 64; ++i) lids.push_back(first->CreateLink().lid);  // many links on one connection
  EXPECT_EQ(std::count(lids.begin(), lids.end(), 0u), 0);
  uint32_t mine = 0;
  auto owner = Authorised(&mine);  // the 65th link: the first one made room
  EXPECT_EQ(first->Write(lids[0], "*IDN?").error, vxi11::kInvalidLink);
  EXPECT_EQ(first->Write(lids[1], "*IDN?").error, 0);
  EXPECT_EQ(owner->Query(mine, "*OPC?"), "1\n");
  // Links that sent the token are never pushed out: with every place so taken, a new link is refused.
  first.reset();  // its 63 links go with it
  Vxi11Client many(core_);
  std::vector<uint32_t> authorised;
  for (int i = 0; i < 63; ++i) {
    authorised.push_back(many.CreateLink().lid);
    EXPECT_EQ(many.Write(authorised.back(), "SYST:TOK \"" + server_->token() + "\"").error, 0);
  }
  Vxi11Client late(core_);
  EXPECT_EQ(late.CreateLink().error, vxi11::kOutOfResources);
  EXPECT_EQ(owner->Query(mine, "*OPC?"), "1\n");
  EXPECT_EQ(many.Query(authorised.back(), "*OPC?"), "1\n");
}

TEST_F(Vxi11ServerTest, TheLockRefusesWaitsAndIsAborted) {
  uint32_t a = 0, b = 0, c = 0;
  auto first = Authorised(&a);
  auto second = Authorised(&b);
  auto third = Authorised(&c);
  EXPECT_EQ(first->Generic(kDeviceLock, a), 0);
  EXPECT_EQ(second->Write(b, "FREQ 1000").error, vxi11::kDeviceLocked);
  EXPECT_EQ(second->ReadStb(b).first, vxi11::kDeviceLocked);
  EXPECT_EQ(second->Write(b, "FREQ 1000", vxi11::kEnd | kWaitLock, 1).error, vxi11::kDeviceLocked)
      << "waited 1 ms, then refused";
  EXPECT_EQ(second->OfLink(vxi11::kDeviceUnlock, b), vxi11::kNoLockHeld);
  EXPECT_EQ(Vxi11Client(core_).CreateLink(true, 0).error, vxi11::kDeviceLocked);
  EXPECT_EQ(first->Query(a, "*IDN?").rfind("Quorvin,", 0), 0u) << "the holder goes on";

  // A wait that the lock's release ends.
  second->SendWrite(b, "FREQ 1500", vxi11::kEnd | kWaitLock, 60000);
  EXPECT_EQ(second->TakeResults(200), "") << "waits while the lock is held";
  EXPECT_EQ(first->OfLink(vxi11::kDeviceUnlock, a), 0);
  EXPECT_EQ(second->TakeWritten().error, 0);

  // A wait that device_abort on the abort channel ends, from the same address.
  EXPECT_EQ(first->Generic(kDeviceLock, a), 0);
  second->SendGeneric(kDeviceLock, b, kWaitLock, 60000);
  RpcClient abort_channel(abort_);
  rpc::XdrWriter lid;
  lid.Unsigned(b);
  abort_channel.Send(vxi11::kAbortProgram, 1, vxi11::kDeviceAbort, lid.bytes());
  const std::optional<RpcReply> aborted = ParseReply(abort_channel.Reply());
  ASSERT_TRUE(aborted && aborted->accepted && aborted->stat == 0);
  EXPECT_EQ(aborted->results, std::string(4, '\0'));
  EXPECT_EQ(second->TakeError(), vxi11::kAbort);
  rpc::XdrWriter unknown;
  unknown.Unsigned(99999);
  abort_channel.Send(vxi11::kAbortProgram, 1, vxi11::kDeviceAbort, unknown.bytes());
  EXPECT_EQ(ParseReply(abort_channel.Reply())->results, std::string("\0\0\0\4", 4));

  // A lock waited for goes to the waiter when its holder's connection ends.
  second->SendGeneric(kDeviceLock, b, kWaitLock, 60000);
  first.reset();
  EXPECT_EQ(second->TakeError(), 0);
  EXPECT_EQ(third->Write(c, "FREQ 1000").error, vxi11::kDeviceLocked);
  EXPECT_EQ(second->OfLink(vxi11::kDestroyLink, b), 0) << "destroy_link frees it too";
  EXPECT_EQ(third->Write(c, "FREQ 1000").error, 0);
}

TEST_F(Vxi11ServerTest, ReadsWritesAndTheStatusByte) {
  uint32_t lid = 0;
  auto client = Authorised(&lid);
  EXPECT_EQ(client->ReadOnce(lid).error, vxi11::kIoTimeout) << "nothing to read: at once";
  EXPECT_EQ(client->Write(lid, "*IDN", 0).error, 0);
  EXPECT_EQ(client->ReadStb(lid), std::make_pair(0, 0u));
  EXPECT_EQ(client->Write(lid, "?").error, 0);
  EXPECT_EQ(client->ReadStb(lid), std::make_pair(0, 0x10u)) << "MAV";
  const Vxi11Client::Read part = client->ReadOnce(lid, 8);
  EXPECT_EQ(part.data, "Quorvin,");
  EXPECT_EQ(part.reason, vxi11::kReasonRequestCount);
  const Vxi11Client::Read rest = client->ReadOnce(lid, 1000, vxi11::kTermCharSet, ',');
  EXPECT_EQ(rest.reason, vxi11::kReasonTermChar);
  EXPECT_EQ(client->Generic(vxi11::kDeviceClear, lid), 0);
  EXPECT_EQ(client->ReadStb(lid), std::make_pair(0, 0u));
  EXPECT_EQ(client->Generic(vxi11::kDeviceRemote, lid), 0);
  EXPECT_EQ(client->Generic(vxi11::kDeviceLocal, lid), 0);
  // A client that writes screen queries without reading: the first answer reaches the bound, the rest waits.
  const Vxi11Client::Written written = client->Write(lid, "DISP:DATA?\nDISP:DATA?\n");
  EXPECT_EQ(written.error, vxi11::kIoTimeout);
  EXPECT_EQ(written.size, 11u);
  std::string block;
  for (;;) {
    const Vxi11Client::Read read = client->ReadOnce(lid, 65536);
    ASSERT_EQ(read.error, 0);
    block += read.data;
    if (read.reason & vxi11::kReasonEnd) break;
  }
  EXPECT_EQ(block.size(), 8 + 230454 + 1u);
  EXPECT_EQ(block.substr(0, 10), "#6230454BM");
  // Not supported here, and said so.
  rpc::XdrWriter srq;
  srq.Unsigned(lid);
  srq.Bool(true);
  srq.Opaque("handle");
  client->rpc.Send(vxi11::kCoreProgram, 1, vxi11::kDeviceEnableSrq, srq.bytes());
  EXPECT_EQ(client->TakeError(), vxi11::kOperationNotSupported);
}

TEST(Vxi11Options, RefusedBeforeAnythingListens) {
  struct Case {
    std::vector<std::string> options;
    std::string words;
  };
  const Case cases[] = {
      {{"--vxi11", "0.0.0.0:0"}, "--scpi-allow"},
      {{"--vxi11", "0.0.0.0:0", "--scpi-allow", "10.0.0.0/8", "--no-token"}, "--no-token"},
      {{"--vxi11", "0", "--vxi11-portmapper", "maybe"}, "auto, rpcbind, own or none"},
      {{"--vxi11-portmapper", "own"}, "--vxi11-portmapper is for --vxi11"},
      {{"--vxi11", "70000"}, "[HOST:]PORT"},
  };
  for (const Case& entry : cases) {
    std::vector<std::string> arguments{"--sim", "serve", "--listen", "127.0.0.1:0"};
    arguments.insert(arguments.end(), entry.options.begin(), entry.options.end());
    ServerProcess server(arguments);
    EXPECT_FALSE(server.serving()) << entry.options[0];
    EXPECT_EQ(server.Wait(), 2) << entry.options[0];
    EXPECT_NE(server.Errors().find(entry.words), std::string::npos) << entry.options[0] << server.Errors();
  }
}

}  // namespace
