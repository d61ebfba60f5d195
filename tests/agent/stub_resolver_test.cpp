// The probe's stub path against a DNS server played in-process on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "probe/dns/message.h"
#include "probe/resolve.h"
#include "support/fake_dns_server.h"

namespace netcheck {
namespace {

using testing::AllOf;
using testing::EndsWith;
using testing::StartsWith;
using namespace testing_support;

constexpr std::uint16_t kA = dns::kTypeA;
constexpr std::uint16_t kAaaa = dns::kTypeAaaa;

ProbeSettings settingsFor(const FakeDnsServer& server, std::vector<std::string> servers = {"192.0.2.53:53"},
                          int limitMs = 2000) {
  ProbeSettings settings;
  settings.port = server.port();
  settings.stub.servers = std::move(servers);
  settings.stub.exchangeLimit = std::chrono::milliseconds(limitMs);
  return settings;
}

std::string resolve(const FakeDnsServer& server, const ProbeSettings& settings, std::string_view name = "probe.test") {
  return resolveThroughServer(name, "127.0.0.1", settings);
}

int countOfType(const std::vector<Bytes>& queries, std::uint16_t type) {
  int n = 0;
  for (const auto& q : queries) n += queryType(q) == type;
  return n;
}

// Answers each type with the records given for it (an empty list: NODATA).
FakeDnsServer::Handler answering(std::vector<ReplyRecord> a, std::vector<ReplyRecord> aaaa) {
  return [a, aaaa](const Bytes& query, int) {
    ReplySpec spec;
    spec.answers = queryType(query) == kA ? a : aaaa;
    return std::vector<FakeReply>{{makeReply(query, spec)}};
  };
}

TEST(StubResolver, SendsBothQuestionsWithRecursionAndEdns) {
  FakeDnsServer server(answering({aRecord(1, 2, 3, 4)}, {aaaaRecord("2001:db8::1")}));
  EXPECT_EQ(resolve(server, settingsFor(server)), "1.2.3.4 (未知)");

  const auto queries = server.queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(countOfType(queries, kA), 1);
  EXPECT_EQ(countOfType(queries, kAaaa), 1);
  const Bytes name = {5, 'p', 'r', 'o', 'b', 'e', 4, 't', 'e', 's', 't', 0};
  for (const Bytes& q : queries) {
    ASSERT_EQ(q.size(), 12u + name.size() + 4 + 11);
    EXPECT_EQ(q[2], 0x01) << "a standard query with recursion desired";
    EXPECT_EQ(q[3], 0x00);
    EXPECT_EQ((q[4] << 8 | q[5]), 1) << "one question";
    EXPECT_EQ((q[10] << 8 | q[11]), 1) << "one additional record";
    EXPECT_TRUE(std::equal(name.begin(), name.end(), q.begin() + 12));
    EXPECT_EQ((q[26] << 8 | q[27]), 1) << "class IN";
    const Bytes opt(q.begin() + 28, q.end());
    EXPECT_EQ(opt, (Bytes{0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0})) << "OPT offering 1232 bytes";
  }
}

TEST(StubResolver, IgnoresDatagramsThatAnswerSomethingElse) {
  FakeDnsServer server([](const Bytes& query, int) {
    ReplySpec right;
    right.answers = {queryType(query) == kA ? aRecord(112, 0, 0, 139) : aaaaRecord("2001:db8::1")};
    ReplySpec wrongId = right;
    wrongId.idDelta = 1;
    Bytes otherName = makeReply(query, right);
    otherName[13] = 'q';  // "qrobe.test"
    Bytes garbage = {0x12};
    return std::vector<FakeReply>{{makeReply(query, wrongId)},
                                  {otherName},
                                  {garbage},
                                  {makeReply(query, right), true},
                                  {query},  // the query itself: no response bit
                                  {makeReply(query, right)}};
  });
  EXPECT_EQ(resolve(server, settingsFor(server)), "112.0.0.139 (移动)");
  EXPECT_EQ(server.queries().size(), 2u) << "the right reply arrived within the first exchange";
}

TEST(StubResolver, NameErrorEndsTheQuestionAtOnce) {
  FakeDnsServer server([](const Bytes& query, int) {
    ReplySpec spec;
    spec.rcode = dns::kRcodeNameError;
    return std::vector<FakeReply>{{makeReply(query, spec)}};
  });
  const auto settings = settingsFor(server, {"192.0.2.1:53", "192.0.2.2:53"});
  EXPECT_EQ(resolve(server, settings), "解析失败: lookup probe.test on 192.0.2.1:53: no such host");
  EXPECT_EQ(server.queries().size(), 2u);
}

TEST(StubResolver, NoRecordOfEitherTypeIsNoSuchHost) {
  // An alias alone, and records of other types: neither question has its type.
  FakeDnsServer server([](const Bytes& query, int) {
    ReplySpec spec;
    spec.answers = {{dns::kTypeCname, {1, 'x', 0}}, {16, {1, 'x'}}};
    return std::vector<FakeReply>{{makeReply(query, spec)}};
  });
  EXPECT_EQ(resolve(server, settingsFor(server, {"[2001:db8::53]:53"})),
            "解析失败: lookup probe.test on [2001:db8::53]:53: no such host");
  EXPECT_EQ(server.queries().size(), 2u);
}

TEST(StubResolver, FailuresMoveOnThroughBothPasses) {
  struct Case {
    const char* what;
    ReplySpec reply;
    const char* reason;
  };
  ReplySpec servfail;
  servfail.rcode = 2;
  ReplySpec refused;
  refused.rcode = 5;
  ReplySpec lame;
  lame.authoritative = false;
  lame.recursionAvailable = false;
  ReplySpec unreadable;
  unreadable.answers = {{kA, {1, 2, 3}}};  // an A record three bytes long
  const Case cases[] = {
      {"server failure", servfail, "server misbehaving"},
      {"refusal", refused, "server misbehaving"},
      {"empty reply without authority or recursion", lame, "lame referral"},
      {"unreadable answer", unreadable, "cannot unmarshal DNS message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDnsServer server([&](const Bytes& query, int) {
      return std::vector<FakeReply>{{makeReply(query, c.reply)}};
    });
    EXPECT_EQ(resolve(server, settingsFor(server, {"192.0.2.1:53", "192.0.2.2:53"})),
              std::string("解析失败: lookup probe.test on 192.0.2.2:53: ") + c.reason);
    const auto queries = server.queries();
    EXPECT_EQ(countOfType(queries, kA), 4) << "two passes over two entries";
    EXPECT_EQ(countOfType(queries, kAaaa), 4);
  }
}

TEST(StubResolver, AFailureOnTheFirstEntryIsForgottenWhenTheNextAnswers) {
  FakeDnsServer server([](const Bytes& query, int number) {
    ReplySpec spec;
    if (number <= 2) spec.rcode = 2;
    else spec.answers = {queryType(query) == kA ? aRecord(221, 0, 0, 130) : aaaaRecord("2001:db8::1")};
    return std::vector<FakeReply>{{makeReply(query, spec)}};
  });
  EXPECT_EQ(resolve(server, settingsFor(server, {"192.0.2.1:53", "192.0.2.2:53"})), "221.0.0.130 (联通)");
}

TEST(StubResolver, ServerThatNeverAnswersTimesOutOnEveryExchange) {
  FakeDnsServer server([](const Bytes&, int) { return std::vector<FakeReply>{}; });
  const auto settings = settingsFor(server, {"127.0.0.1:53"}, 150);
  const auto start = std::chrono::steady_clock::now();
  const std::string result = resolve(server, settings);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string port = std::to_string(server.port());
  // "read udp LOCAL->REMOTE: i/o timeout", the local port being the system's pick.
  const std::string head = "解析失败: lookup probe.test on 127.0.0.1:53: read udp 127.0.0.1:";
  const std::string tail = "->127.0.0.1:" + port + ": i/o timeout";
  ASSERT_THAT(result, AllOf(StartsWith(head), EndsWith(tail)));
  const std::string localPort = result.substr(head.size(), result.size() - head.size() - tail.size());
  EXPECT_FALSE(localPort.empty());
  EXPECT_EQ(localPort.find_first_not_of("0123456789"), std::string::npos) << localPort;
  EXPECT_EQ(countOfType(server.queries(), kA), 2);
  EXPECT_EQ(countOfType(server.queries(), kAaaa), 2);
  // Each question waited out both of its exchanges before giving up.
  EXPECT_GE(took, std::chrono::milliseconds(300));
}

TEST(StubResolver, TruncatedReplyLeadsToOneMoreExchangeWhoseReplyIsUsed) {
  FakeDnsServer server([](const Bytes& query, int) {
    ReplySpec spec;
    spec.truncated = true;
    if (queryType(query) == kA) spec.answers = {aRecord(166, 111, 0, 61)};
    return std::vector<FakeReply>{{makeReply(query, spec)}};
  });
  // The A question takes its second, still truncated, reply; the AAAA
  // question finds no AAAA record in its own.
  EXPECT_EQ(resolve(server, settingsFor(server)), "166.111.0.61 (教育网)");
  EXPECT_EQ(countOfType(server.queries(), kA), 2);
  EXPECT_EQ(countOfType(server.queries(), kAaaa), 2);
}

TEST(StubResolver, AnswerListsAsTheProbeShowsThem) {
  struct Case {
    const char* what;
    std::vector<ReplyRecord> a, aaaa;
    const char* expected;
  };
  const Case cases[] = {
      {"IPv6 only", {}, {aaaaRecord("2001:db8::c612"), aaaaRecord("2001:db8::1")},
       "2001:db8::c612 (移动), 2001:db8::1 (未知)"},
      {"several A records in the server's order", {aRecord(112, 0, 0, 139), aRecord(221, 0, 0, 130)}, {},
       "112.0.0.139 (移动), 221.0.0.130 (联通)"},
      {"IPv4-mapped AAAA", {}, {aaaaRecord("::ffff:218.0.0.189")}, "218.0.0.189 (电信)"},
      {"duplicates kept", {aRecord(112, 0, 0, 139), aRecord(112, 0, 0, 139)}, {},
       "112.0.0.139 (移动), 112.0.0.139 (移动)"},
      {"alias followed by its address, another owner",
       {{dns::kTypeCname, {1, 'x', 0}}, {kA, {218, 0, 0, 189}, {1, 'x', 0}}}, {}, "218.0.0.189 (电信)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDnsServer server(answering(c.a, c.aaaa));
    EXPECT_EQ(resolve(server, settingsFor(server)), c.expected);
  }
}

TEST(StubResolver, OneQuestionFailingLeavesTheOthersAddresses) {
  FakeDnsServer server([](const Bytes& query, int) {
    ReplySpec spec;
    if (queryType(query) == kA) spec.rcode = 2;
    else spec.answers = {aaaaRecord("2001:db8::c613")};
    return std::vector<FakeReply>{{makeReply(query, spec)}};
  });
  EXPECT_EQ(resolve(server, settingsFor(server)), "2001:db8::c613 (移动)");
}

TEST(StubResolver, HostsFileAnswersWithoutAQuestion) {
  FakeDnsServer server(answering({aRecord(1, 2, 3, 4)}, {}));
  // Named after the server's port, which no other test holds at the same time.
  const auto hosts = std::filesystem::temp_directory_path() / ("netcheck_hosts_" + std::to_string(server.port()));
  {
    std::ofstream out(hosts, std::ios::binary);
    out << "# test hosts\n127.0.0.1 localhost\n221.0.0.130\tother PROBE.test. # comment\n"
           "2001:db8::1 probe.test\n112.0.0.139 probe.test\n";
  }
  auto settings = settingsFor(server);
  settings.stub.hostsFile = hosts.string();
  const std::string result = resolve(server, settings);
  std::filesystem::remove(hosts);
  EXPECT_EQ(result, "221.0.0.130 (联通), 112.0.0.139 (移动)");
  EXPECT_TRUE(server.queries().empty());
}

TEST(StubResolver, MappedProbeServerIsAskedOverIpv4) {
  // Windows keeps IPv6 sockets IPv6-only, so a mapped server dialled with one
  // would never hear the question.
  FakeDnsServer server(answering({aRecord(221, 0, 0, 130)}, {}));
  EXPECT_EQ(resolveThroughServer("probe.test", "::ffff:127.0.0.1", settingsFor(server)), "221.0.0.130 (联通)");
  EXPECT_EQ(countOfType(server.queries(), kA), 1);

  // And it is named as the IPv4 server in the error of a silent exchange.
  FakeDnsServer silent([](const Bytes&, int) { return std::vector<FakeReply>{}; });
  const std::string result = resolveThroughServer("probe.test", "::ffff:127.0.0.1", settingsFor(silent, {"127.0.0.1:53"}, 150));
  EXPECT_THAT(result, AllOf(StartsWith("解析失败: lookup probe.test on 127.0.0.1:53: read udp 127.0.0.1:"),
                            EndsWith("->127.0.0.1:" + std::to_string(silent.port()) + ": i/o timeout")));
}

TEST(StubResolver, DialFailureIsTheReason) {
  FakeDnsServer server(answering({aRecord(1, 2, 3, 4)}, {}));
  ProbeSettings settings = settingsFor(server, {"192.0.2.1:53"});
  EXPECT_EQ(resolveThroughServer("probe.test", " ", settings),
            "解析失败: lookup probe.test on 192.0.2.1:53: dial udp: address  :" + std::to_string(server.port()) +
                ": not an IP address");
  EXPECT_TRUE(server.queries().empty());
}

}  // namespace
}  // namespace netcheck
