// Reading replies that lie: every case must end in a clean "no" or a reply
// marked unreadable, never a read past the datagram.
#include <gtest/gtest.h>

#include "probe/dns/message.h"

namespace netcheck::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kName = {5, 'p', 'r', 'o', 'b', 'e', 4, 't', 'e', 's', 't', 0};

// A reply header (response, RD, RA, AA) with the given counts, then the question.
Bytes replyStart(std::uint16_t id, std::uint16_t answers, std::uint16_t additional = 0, std::uint16_t questions = 1) {
  Bytes b = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x85, 0x80, 0, 
             static_cast<std::uint8_t>(questions), 0, static_cast<std::uint8_t>(answers), 0, 0, 0,
             static_cast<std::uint8_t>(additional)};
  b.insert(b.end(), kName.begin(), kName.end());
  b.insert(b.end(), {0, 1, 0, 1});
  return b;
}

void appendA(Bytes& b, Bytes owner, Bytes address) {
  b.insert(b.end(), owner.begin(), owner.end());
  b.insert(b.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, static_cast<std::uint8_t>(address.size())});
  b.insert(b.end(), address.begin(), address.end());
}

TEST(DnsMessage, EncodesNamesAndRejectsBadOnes) {
  EXPECT_EQ(encodeName("probe.test"), kName);
  EXPECT_EQ(encodeName("probe.test."), kName);
  EXPECT_EQ(encodeName("."), Bytes{0});
  const std::string label63(63, 'x');
  for (const std::string& bad : std::vector<std::string>{
           "", "a..b", ".a", "a.b..", std::string(64, 'x') + ".test",
           label63 + "." + label63 + "." + label63 + "." + label63}) {
    EXPECT_FALSE(encodeName(bad).has_value()) << bad;
  }
  EXPECT_TRUE(encodeName(std::string(63, 'x') + ".test").has_value());
}

TEST(DnsMessage, ReadsCompressedRecordsAndMatchesTheQuestion) {
  Bytes b = replyStart(0x1234, 2);
  appendA(b, {0xC0, 0x0C}, {1, 2, 3, 4});
  appendA(b, {1, 'x', 0xC0, 0x0C}, {5, 6, 7, 8});  // x.probe.test, the tail compressed
  const auto reply = parseReply(b);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->answersReadable);
  ASSERT_EQ(reply->answers.size(), 2u);
  EXPECT_EQ(formatIp(*recordAddress(reply->answers[1])), "5.6.7.8");
  EXPECT_TRUE(answersQuery(*reply, 0x1234, kName, kTypeA));
  const Bytes upper = {5, 'P', 'R', 'O', 'B', 'E', 4, 'T', 'e', 's', 't', 0};
  EXPECT_TRUE(answersQuery(*reply, 0x1234, upper, kTypeA)) << "names match without regard to case";
  EXPECT_FALSE(answersQuery(*reply, 0x1235, kName, kTypeA));
  EXPECT_FALSE(answersQuery(*reply, 0x1234, kName, kTypeAaaa));
  EXPECT_FALSE(answersQuery(*reply, 0x1234, Bytes{5, 'p', 'r', 'o', 'b', 'e', 0}, kTypeA));
}

TEST(DnsMessage, HostileRepliesAreRejectedOrMarkedUnreadable) {
  struct Case {
    const char* what;
    Bytes datagram;
    bool headerAndQuestion;  // parseReply gives something
    bool answersReadable;
  };
  Bytes countLies = replyStart(1, 3);
  appendA(countLies, {0xC0, 0x0C}, {1, 2, 3, 4});
  Bytes selfPointer = replyStart(1, 1);
  selfPointer.insert(selfPointer.end(), {0xC0, static_cast<std::uint8_t>(selfPointer.size())});
  selfPointer.insert(selfPointer.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});
  Bytes forwardPointer = replyStart(1, 1);
  forwardPointer.insert(forwardPointer.end(), {0xC0, 0xFF});
  Bytes pastEnd = replyStart(1, 1);
  appendA(pastEnd, {0xC0, 0x0C}, {1, 2, 3, 4});
  pastEnd[pastEnd.size() - 5] = 200;  // rdlength far beyond the datagram
  Bytes loop = replyStart(1, 1);
  // Two labels pointing at each other: the backward-only rule stops it.
  const std::uint8_t at = static_cast<std::uint8_t>(loop.size());
  loop.insert(loop.end(), {1, 'a', 0xC0, static_cast<std::uint8_t>(at + 4), 1, 'b', 0xC0, at});
  Bytes questionLoop = {0, 1, 0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  Bytes longName = {0, 1, 0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'x');
  }
  longName.insert(longName.end(), {0, 0, 1, 0, 1});
  Bytes reservedLabel = {0, 1, 0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 1, 0, 1};
  Bytes cutQuestion = replyStart(1, 0);
  cutQuestion.resize(cutQuestion.size() - 2);
  Bytes wrongSizeAaaa = replyStart(1, 1);
  wrongSizeAaaa.insert(wrongSizeAaaa.end(), {0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});

  const Case cases[] = {
      {"empty", {}, false, false},
      {"short header", {0, 1, 0x80, 0, 0, 1}, false, false},
      {"no question", {0, 1, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, false},
      {"question cut short", cutQuestion, false, false},
      {"question name pointing at itself", questionLoop, false, false},
      {"question name over 255 bytes", longName, false, false},
      {"reserved label type", reservedLabel, false, false},
      {"answer count lies", countLies, true, false},
      {"answer owner pointing at itself", selfPointer, true, false},
      {"pointer past the end", forwardPointer, true, false},
      {"rdata past the end", pastEnd, true, false},
      {"pointer loop", loop, true, false},
      {"AAAA record of four bytes", wrongSizeAaaa, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = parseReply(c.datagram);
    ASSERT_EQ(reply.has_value(), c.headerAndQuestion);
    if (reply) {
      EXPECT_EQ(reply->answersReadable, c.answersReadable);
    }
  }
}

TEST(DnsMessage, AdditionalRecordsCountOnlyWhenReadable) {
  Bytes withOpt = replyStart(1, 0, 1);
  withOpt.insert(withOpt.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(parseReply(withOpt)->hasAdditional);
  Bytes claimsOne = replyStart(1, 0, 1);
  EXPECT_FALSE(parseReply(claimsOne)->hasAdditional);
}

}  // namespace
}  // namespace netcheck::dns
