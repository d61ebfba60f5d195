// The probe inside the whole course: the course picks the outbound adapter's
// first DNS server, our stub resolver sends both questions there (a fake
// server on loopback stands in for it), and the summary and the report carry
// the probe result text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "course.h"
#include "probe/dns/message.h"
#include "probe/resolve.h"
#include "support/fake_console.h"
#include "support/fake_dns_server.h"

namespace netcheck {
namespace {

using namespace testing_support;

struct ProbeCourse {
  std::string output;
  ClientData submitted;
};

ProbeCourse runCourseAgainst(const FakeDnsServer& server) {
  ProbeSettings settings;
  settings.port = server.port();
  settings.stub.servers = {"10.0.0.53:53"};  // this system's server, redirected by the dial
  settings.stub.exchangeLimit = std::chrono::milliseconds(2000);
  ProbeCourse run;
  CapturedOutput out;
  ScriptedInput in({"测试学校\n", "\n"});
  const Collectors collectors{
      .getInterfacesInfo =
          [] {
            return InterfacesInfo{{{"以太网", {"10.0.0.5"}, {"127.0.0.1", "10.0.0.9"}}},
                                  "以太网|10.0.0.5|127.0.0.1,10.0.0.9",
                                  "以太网 (10.0.0.5)"};
          },
      .getOutboundIP = [] { return std::string("10.0.0.5"); },
      .getPublicIP = [] { return std::string("203.0.113.7"); },
      .getRoutes = [] { return std::string(); },
      .resolveDomainWithDNS =
          [&](const std::string& domain, const std::string& dnsServer) {
            return resolveThroughServer(domain, dnsServer, settings);
          },
      .submitReport = [&](const ClientData& data) { run.submitted = data; },
  };
  runCourse(collectors, "probe.netcheck.test", in, out);
  run.output = out.text();
  return run;
}

TEST(ProbeCourse, KnownAnswersShowWithTheirCarriers) {
  FakeDnsServer server([](const Bytes& query, int) {
    ReplySpec spec;
    if (queryType(query) == dns::kTypeA)
      spec.answers = {aRecord(112, 0, 0, 139), aRecord(218, 0, 0, 189), aRecord(221, 0, 0, 130),
                      aRecord(166, 111, 0, 61)};
    return std::vector<FakeReply>{{makeReply(query, spec)}};
  });
  const ProbeCourse run = runCourseAgainst(server);
  const std::string expected = "112.0.0.139 (移动), 218.0.0.189 (电信), 221.0.0.130 (联通), 166.111.0.61 (教育网)";
  EXPECT_THAT(run.output, testing::HasSubstr("\nDNS拨测多线域名probe.netcheck.test结果:  " + expected + "\n"));
  EXPECT_EQ(run.submitted.C4Result, expected);
  EXPECT_EQ(server.queries().size(), 2u);
}

TEST(ProbeCourse, FailedLookupShowsTheStubResolversText) {
  FakeDnsServer server([](const Bytes& query, int) {
    ReplySpec spec;
    spec.rcode = dns::kRcodeNameError;
    return std::vector<FakeReply>{{makeReply(query, spec)}};
  });
  const ProbeCourse run = runCourseAgainst(server);
  const std::string expected = "解析失败: lookup probe.netcheck.test on 10.0.0.53:53: no such host";
  EXPECT_THAT(run.output, testing::HasSubstr("\nDNS拨测多线域名probe.netcheck.test结果:  " + expected + "\n"));
  EXPECT_EQ(run.submitted.C4Result, expected);
}

}  // namespace
}  // namespace netcheck
