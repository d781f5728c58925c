// ONC RPC's encodings: XDR items and their refusals, record marking against hostile streams (huge, empty and
// lying fragments), call headers, and the portmapper's answers as VISA clients and lxi discover ask them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/quorvin/rpc/message.h"
#include "tools/quorvin/rpc/portmap.h"
#include "tools/quorvin/rpc/record.h"
#include "tools/quorvin/rpc/xdr.h"
#include "tools/quorvin/vxi11/protocol.h"

namespace {

using rpc::XdrReader;
using rpc::XdrWriter;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int byte : bytes) out += static_cast<char>(byte);
  return out;
}

std::string Header(uint32_t length, bool last) {
  XdrWriter out;
  out.Unsigned(length | (last ? 0x80000000u : 0));
  return out.Take();
}

// A call header with AUTH_NONE, then `arguments`.
std::string CallRecord(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                       const std::string& arguments = {}, uint32_t rpc_version = 2) {
  XdrWriter out;
  for (uint32_t word : {xid, 0u, rpc_version, program, version, procedure, 0u, 0u, 0u, 0u})
    out.Unsigned(word);
  out.Raw(arguments);
  return out.Take();
}

TEST(Xdr, ItemsAreBigEndianUnitsAndDataIsPaddedToFour) {
  XdrWriter out;
  out.Unsigned(0x01020304);
  out.Signed(-2);
  out.Bool(true);
  out.Opaque("abcde");
  out.Opaque("");
  EXPECT_EQ(out.bytes(), Bytes({1, 2, 3,   4,   0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 1, 0, 0,
                                0, 5, 'a', 'b', 'c',  'd',  'e',  0,    0, 0, 0, 0, 0, 0}));
  XdrReader in(out.bytes());
  EXPECT_EQ(in.Unsigned(), 0x01020304u);
  EXPECT_EQ(in.Signed(), -2);
  EXPECT_TRUE(in.Bool());
  EXPECT_EQ(in.Opaque(16), "abcde");
  EXPECT_EQ(in.Opaque(16), "");
  EXPECT_TRUE(in.Done());
}

TEST(Xdr, LyingLengthsAndBadItemsFailTheReaderForGood) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t most;
  };
  const std::vector<Case> cases = {
      {"a length past the end", Bytes({0, 0, 0, 9, 'a', 'b', 'c', 'd'}), 64},
      {"a length whose padding is missing", Bytes({0, 0, 0, 3, 'a', 'b', 'c'}), 64},
      {"a length of 4 GiB", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 'd'}), SIZE_MAX},
      {"a length over the bound", Bytes({0, 0, 0, 4, 'a', 'b', 'c', 'd'}), 3},
      {"a cut unit", Bytes({0, 0}), 64},
  };
  for (const Case& c : cases) {
    XdrReader in(c.bytes);
    EXPECT_EQ(in.Opaque(c.most), "") << c.what;
    EXPECT_FALSE(in.ok()) << c.what;
    EXPECT_EQ(in.Unsigned(), 0u) << c.what << ": nothing is read after a failure";
  }
  const std::string two = Bytes({0, 0, 0, 2});
  XdrReader boolean(two);
  boolean.Bool();
  EXPECT_FALSE(boolean.ok()) << "a bool is 0 or 1";
  const std::string eight = Bytes({0, 0, 0, 1, 0, 0, 0, 0});
  XdrReader longer(eight);
  longer.Unsigned();
  EXPECT_TRUE(longer.ok());
  EXPECT_FALSE(longer.Done()) << "arguments with bytes left over are not the procedure's";
}

// Feeds `stream` to a reader in pieces of `piece` bytes; the records it gave and whether it failed.
struct Outcome {
  std::vector<std::string> records;
  bool failed = false;
};
Outcome Read(const std::string& stream, std::size_t most, std::size_t piece) {
  rpc::RecordReader reader(most);
  Outcome outcome;
  std::string rest;
  for (std::size_t at = 0; at < stream.size() && !reader.Failed(); at += piece) {
    rest += stream.substr(at, piece);
    while (!rest.empty() && !reader.Failed()) {
      rest.erase(0, reader.Take(rest));
      if (reader.Complete())
        outcome.records.push_back(reader.TakeRecord());
      else
        break;
    }
  }
  outcome.failed = reader.Failed();
  return outcome;
}

TEST(RecordMarking, FragmentsMakeRecordsInAnyPiecesAndHostileHeadersFail) {
  std::string empty_fragments;
  for (int i = 0; i < 40; ++i) empty_fragments += Header(0, false);
  struct Case {
    const char* what;
    std::string stream;
    std::vector<std::string> records;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"one fragment", Header(5, true) + "hello", {"hello"}, false},
      {"two fragments, then a second record",
       Header(2, false) + "he" + Header(3, true) + "llo" + Header(1, true) + "!",
       {"hello", "!"},
       false},
      {"an empty last fragment ends a record", Header(2, false) + "hi" + Header(0, true), {"hi"}, false},
      {"a fragment of 2 GiB", Header(0x7FFFFFFF, true) + "x", {}, true},
      {"a fragment just over the bound", Header(97, true) + std::string(97, 'x'), {}, true},
      {"a fragment at the bound with its header",
       Header(96, true) + std::string(96, 'x'),
       {std::string(96, 'x')},
       false},
      {"fragments that add up past the bound",
       Header(60, false) + std::string(60, 'x') + Header(60, true),
       {},
       true},
      {"empty fragments reach the bound by their headers", empty_fragments, {}, true},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.stream.size()}) {
      const Outcome outcome = Read(c.stream, 100, piece);
      EXPECT_EQ(outcome.records, c.records) << c.what << " in pieces of " << piece;
      EXPECT_EQ(outcome.failed, c.failed) << c.what << " in pieces of " << piece;
    }
  }
  EXPECT_EQ(rpc::Frame("abc"), Header(3, true) + "abc");
}

TEST(Calls, HeadersAreReadAndWhatIsNoCallIsTold) {
  const std::string record = CallRecord(7, 0x0607AF, 1, 11, Bytes({1, 2, 3, 4}));
  const rpc::ParsedCall call = rpc::ParseCall(record);
  ASSERT_EQ(call.kind, rpc::ParsedCall::kCall);
  EXPECT_EQ(call.call.xid, 7u);
  EXPECT_EQ(call.call.program, 0x0607AFu);
  EXPECT_EQ(call.call.procedure, 11u);
  EXPECT_EQ(call.call.arguments, Bytes({1, 2, 3, 4}));

  XdrWriter long_credential;
  for (uint32_t word : {8u, 0u, 2u, 100000u, 2u, 3u, 1u}) long_credential.Unsigned(word);
  long_credential.Opaque(std::string(404, 'c'));
  struct Case {
    const char* what;
    std::string record;
    rpc::ParsedCall::Kind kind;
  };
  const std::vector<Case> cases = {
      {"empty", "", rpc::ParsedCall::kNotACall},
      {"a reply", Bytes({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}), rpc::ParsedCall::kNotACall},
      {"RPC version 3", CallRecord(1, 100000, 2, 3, {}, 3), rpc::ParsedCall::kRpcMismatch},
      {"a credential past the record", CallRecord(1, 100000, 2, 3).substr(0, 30), rpc::ParsedCall::kNotACall},
      {"a credential of 404 bytes", long_credential.bytes() + std::string(8, '\0'),
       rpc::ParsedCall::kBadCredential},
  };
  for (const Case& c : cases) EXPECT_EQ(rpc::ParseCall(c.record).kind, c.kind) << c.what;

  // Replies, as RFC 5531 lays them out.
  EXPECT_EQ(rpc::AcceptedReply(9, rpc::kSuccess, Bytes({0, 0, 0, 42})),
            Bytes({0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 42}));
  EXPECT_EQ(rpc::ProgramMismatchReply(9, 1, 1).substr(20), Bytes({0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(rpc::MismatchedRpcReply(9).substr(8), Bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2}));
}

// The result words of a portmapper reply (after its 24 bytes of header), or none.
std::optional<std::string> Results(const std::optional<std::string>& reply, uint32_t expected_stat = 0) {
  if (!reply) return std::nullopt;
  XdrReader in(*reply);
  for (int i = 0; i < 5; ++i) in.Unsigned();
  EXPECT_EQ(in.Unsigned(), expected_stat);
  return std::string(in.Rest());
}

TEST(Portmapper, AnswersGetportGetaddrAndDumpFromItsTable) {
  const std::vector<rpc::Mapping> table = {
      {100000, 2, rpc::kTcp, 111}, {100000, 2, rpc::kUdp, 111}, {vxi11::kCoreProgram, 1, rpc::kTcp, 1025}};
  const auto ask = [&](uint32_t version, uint32_t procedure, const std::string& arguments, bool udp) {
    const std::string record = CallRecord(1, 100000, version, procedure, arguments);
    const rpc::ParsedCall call = rpc::ParseCall(record);
    return rpc::AnswerPortmapper(call.call, udp, table, "127.0.0.1");
  };
  XdrWriter core;  // lxi discover's and pyvisa-py's question: DEVICE_CORE version 1 on TCP
  for (uint32_t word : {vxi11::kCoreProgram, 1u, rpc::kTcp, 0u}) core.Unsigned(word);
  for (bool udp : {false, true}) EXPECT_EQ(Results(ask(2, 3, core.bytes(), udp)), Bytes({0, 0, 4, 1}));
  XdrWriter other;
  for (uint32_t word : {100003u, 3u, rpc::kTcp, 0u}) other.Unsigned(word);
  EXPECT_EQ(Results(ask(2, 3, other.bytes(), false)), Bytes({0, 0, 0, 0})) << "not here: port 0";
  EXPECT_EQ(ask(2, 3, other.bytes(), true), std::nullopt) << "a broadcast for another program: silence";
  EXPECT_EQ(Results(ask(2, 1, core.bytes(), false)), Bytes({0, 0, 0, 0})) << "SET is refused";
  EXPECT_EQ(Results(ask(2, 3, core.bytes().substr(0, 8), false), rpc::kGarbageArguments), "");
  EXPECT_EQ(ask(2, 3, core.bytes().substr(0, 8), true), std::nullopt);
  EXPECT_EQ(Results(ask(2, 5, {}, false), rpc::kProcedureUnavailable), "") << "CALLIT is not forwarded";

  const std::optional<std::string> dump = Results(ask(2, 4, {}, false));
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->size(), 3 * 20 + 4u);
  EXPECT_EQ(dump->substr(dump->size() - 24),
            Bytes({0, 0, 0, 1, 0, 6, 7, 0xAF, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 4, 1, 0, 0, 0, 0}));

  XdrWriter rpcb;  // rpcbind's GETADDR {prog, vers, netid, addr, owner}
  rpcb.Unsigned(vxi11::kCoreProgram);
  rpcb.Unsigned(1);
  rpcb.Opaque("tcp");
  rpcb.Opaque("");
  rpcb.Opaque("");
  XdrWriter address;
  address.Opaque("127.0.0.1.4.1");
  for (uint32_t version : {3u, 4u}) EXPECT_EQ(Results(ask(version, 3, rpcb.bytes(), false)), address.bytes());
  const std::string v5_record = CallRecord(1, 100000, 5, 3);
  const rpc::ParsedCall v5 = rpc::ParseCall(v5_record);
  const std::optional<std::string> mismatch = rpc::AnswerPortmapper(v5.call, false, table, "127.0.0.1");
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->substr(20), Bytes({0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 4}));
  EXPECT_EQ(rpc::UniversalAddress("::1", 111), "::1.0.111");
}

TEST(Vxi11Messages, ArgumentsAreExactlyTheProcedures) {
  XdrWriter write;
  for (uint32_t word : {3u, 1000u, 0u, vxi11::kEnd}) write.Unsigned(word);
  write.Opaque("*IDN?\n");
  const auto parms = vxi11::ParseWrite(write.bytes());
  ASSERT_TRUE(parms);
  EXPECT_EQ(parms->lid, 3u);
  EXPECT_EQ(parms->flags, vxi11::kEnd);
  EXPECT_EQ(parms->data, "*IDN?\n");
  EXPECT_FALSE(vxi11::ParseWrite(write.bytes() + "xxxx")) << "bytes after the data";
  std::string lying = write.bytes();
  lying[19] = 100;  // the data's length
  EXPECT_FALSE(vxi11::ParseWrite(lying));

  XdrWriter link;
  link.Signed(1);
  link.Bool(false);
  link.Unsigned(0);
  link.Opaque(std::string(300, 'x'));
  EXPECT_FALSE(vxi11::ParseCreateLink(link.bytes())) << "a device name past its bound";
  EXPECT_EQ(vxi11::ReadResult(vxi11::kNoError, vxi11::kReasonEnd, "1\n"),
            Bytes({0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 2, '1', '\n', 0, 0}));
  EXPECT_EQ(vxi11::CreateLinkResult(vxi11::kNoError, 5, 1026, 262144),
            Bytes({0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 4, 2, 0, 4, 0, 0}));
}

}  // namespace
