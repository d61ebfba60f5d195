/*
 * Tests how prefix lists are read and how addresses get their carrier label, from single lines up
 * to a folder of files. Hand-written nested lists pin the boundaries, and a seeded random set
 * compares the trie with a plain scan. Malformed lists are checked against the exact error text,
 * file and line included. The last tests write real files to a temporary folder and load them
 * through loadCarrierPrefixes. Throughout, addList returns an empty optional on success, so a
 * false result is the good one.
 */
#include "carrier_prefixes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

namespace netcheck {
namespace {

// Nested prefixes across all four lists, so that only the longest match
// gives the right label; comments, ";", CRLF, a bare host and an
// IPv4-mapped prefix among them.
CarrierPrefixes sampleLists() {
  CarrierPrefixes p;
  // The index is the carrier's place in kCarrierLists, so the order of these texts decides the
  // labels. The last literal is split after \xBF because a hex escape takes in every hex digit
  // that follows, and would swallow the 10 of the address.
  const char* texts[4] = {
      "# China Mobile\n10.0.0.0/8;\n2001:db8:100::/40\n\n203.0.113.7\n",
      "10.1.0.0/16   # inside cmcc's /8\n2001:db8::/32 ;\n",
      "10.1.2.0/24;\r\n::ffff:192.0.2.0/120\r\n",
      "\xEF\xBB\xBF" "10.1.2.128/25\n# nothing else\n",
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const auto error = p.addList(i, texts[i], kCarrierLists[i].file);
    EXPECT_FALSE(error) << error->message;
  }
  return p;
}

struct LabelCase {
  const char* address;
  const char* label;
};

// Lets GoogleTest name a failing row by its address; it must share LabelCase's namespace to be
// found.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << '"' << c.address << '"'; }

class PrefixLookup : public testing::TestWithParam<LabelCase> {};

TEST_P(PrefixLookup, TakesTheLongestPrefix) {
  // Static, so the lists are built once, by the first row to run, and then only read by the
  // others.
  static const CarrierPrefixes lists = sampleLists();
  EXPECT_EQ(lists.label(std::string_view(GetParam().address)), GetParam().label) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrefixLookup,
    testing::Values(LabelCase{"10.200.0.1", "移动"}, LabelCase{"10.1.9.9", "电信"},   // /16 inside /8
                    LabelCase{"10.1.2.3", "联通"}, LabelCase{"10.1.2.127", "联通"},    // /24 inside /16
                    LabelCase{"10.1.2.128", "教育网"}, LabelCase{"10.1.2.255", "教育网"},  // /25 inside /24
                    LabelCase{"10.2.0.0", "移动"}, LabelCase{"9.255.255.255", "未知"},
                    LabelCase{"11.0.0.0", "未知"}, LabelCase{"203.0.113.7", "移动"},  // a bare host
                    LabelCase{"203.0.113.8", "未知"},
                    LabelCase{"::ffff:10.1.2.3", "联通"},   // an IPv4-mapped address, as IPv4
                    LabelCase{"::ffff:10.1.2.200", "教育网"},
                    LabelCase{"192.0.2.77", "联通"},        // an IPv4-mapped prefix, as IPv4
                    LabelCase{"::10.1.2.3", "未知"},        // IPv4-compatible is not mapped
                    LabelCase{"2001:db8:100::1", "移动"},  // /40 inside /32
                    LabelCase{"2001:db8:1ff:ffff::1", "移动"}, LabelCase{"2001:db8:200::1", "电信"},
                    LabelCase{"2001:db8::", "电信"}, LabelCase{"2001:db9::1", "未知"},
                    LabelCase{"::1", "未知"}, LabelCase{"", "未知"}, LabelCase{"10.1.2.3 ", "未知"},
                    LabelCase{"010.1.2.3", "未知"}, LabelCase{"not an address", "未知"}));

TEST(PrefixLookup, WithoutListsEverythingIsUnknown) {
  const CarrierPrefixes none;
  EXPECT_EQ(none.label(std::string_view("10.0.0.1")), "未知");
  EXPECT_EQ(none.label(std::string_view("2001:db8::1")), "未知");
}

// A prefix of length 0 fixes no bits and so matches at the root of its trie. IPv6 has a trie of
// its own, which is why the last lookup finds nothing.
TEST(PrefixLookup, ADefaultRouteCoversItsFamilyOnly) {
  CarrierPrefixes p;
  ASSERT_FALSE(p.addList(0, "0.0.0.0/0\n", "cmcc.txt"));
  ASSERT_FALSE(p.addList(1, "1.2.3.0/24\n", "ctcc.txt"));
  EXPECT_EQ(p.label(std::string_view("8.8.8.8")), "移动");
  EXPECT_EQ(p.label(std::string_view("1.2.3.4")), "电信");
  EXPECT_EQ(p.label(std::string_view("2001:db8::1")), "未知");
}

// The trie against the plain definition: of all prefixes that contain the
// address, the longest one's label. Random nested prefixes, fixed seed.
TEST(PrefixLookup, AgreesWithALinearScanOverManyNestedPrefixes) {
  // The standard fixes the output of mt19937 for a given seed, and the numbers are cut down with %
  // instead of a library distribution, whose results may differ between platforms. A failure can
  // therefore be repeated anywhere.
  std::mt19937 random(20261215);
  // The same prefixes go two ways: into all for the scan, and as text into texts for addList.
  std::vector<std::pair<IpNetwork, std::size_t>> all;
  std::string texts[4];
  std::map<std::pair<std::array<std::uint8_t, 16>, unsigned>, std::size_t> seen;
  for (int i = 0; i < 3000; ++i) {
    // Few distinct leading bytes, so that many prefixes nest.
    const bool v6 = i % 3 == 0;
    IpAddress ip = v6 ? IpAddress::v6({0x20, 0x01, 0x0d, 0xb8}) : IpAddress::v4(10, 0, 0, 0);
    const unsigned total = v6 ? 128 : 32;
    for (unsigned b = v6 ? 4 : 1; b < ip.length; ++b) ip.bytes[b] = static_cast<std::uint8_t>(random() % 4);
    // Gives 32 to 128 for IPv6 and 8 to 32 for IPv4, both ends included, so the fixed leading
    // bytes are always part of the prefix.
    const unsigned length = (v6 ? 32 : 8) + random() % (total - (v6 ? 32 : 8) + 1);
    // Clears the host bits, which addList would reject. For length 10 the first bit cleared is bit
    // 2 of byte 1, with mask 0xDF. This has to precede the duplicate check, as two different
    // addresses can become the same network.
    for (unsigned b = length; b < total; ++b) ip.bytes[b / 8] &= static_cast<std::uint8_t>(~(0x80u >> (b % 8)));
    // A repeat is dropped because it might land under another carrier, which is an error. It also
    // keeps all.size() equal to the number of distinct prefixes, as the count check below needs.
    if (!seen.emplace(std::make_pair(ip.bytes, length), 0).second) continue;
    const std::size_t carrier = random() % 4;
    texts[carrier] += formatIp(ip) + "/" + std::to_string(length) + "\n";
    all.emplace_back(IpNetwork{ip, length}, carrier);
  }
  CarrierPrefixes p;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto error = p.addList(i, texts[i], kCarrierLists[i].file);
    ASSERT_FALSE(error) << error->message;
  }
  EXPECT_EQ(p.prefixCount(), all.size());
  int labelled = 0;
  for (int i = 0; i < 6000; ++i) {
    const bool v6 = i % 2 == 0;
    IpAddress ip = v6 ? IpAddress::v6({0x20, 0x01, 0x0d, 0xb8}) : IpAddress::v4(10, 0, 0, 0);
    for (unsigned b = v6 ? 4 : 1; b < ip.length; ++b) ip.bytes[b] = static_cast<std::uint8_t>(random() % 4);
    // Below every real length, so that any match replaces it. Ties can't arise: two different
    // prefixes of equal length never hold the same address.
    int best = -1;
    std::string_view expected = "未知";
    for (const auto& [net, carrier] : all)
      if (contains(net, ip) && static_cast<int>(net.prefixLength) > best) {
        best = static_cast<int>(net.prefixLength);
        expected = kCarrierLists[carrier].label;
      }
    labelled += best >= 0;
    // ASSERT stops at the first mismatch instead of reporting up to 6000 of them.
    ASSERT_EQ(p.label(ip), expected) << formatIp(ip);
  }
  // The sample must exercise matches, not only misses.
  EXPECT_GT(labelled, 1500);
}

struct BadList {
  const char* text;
  const char* error;
};

void PrintTo(const BadList& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class MalformedPrefixList : public testing::TestWithParam<BadList> {};

TEST_P(MalformedPrefixList, NamesFileAndLine) {
  CarrierPrefixes p;
  // The file name is only text for the message here; no file is opened.
  const auto error = p.addList(2, GetParam().text, "lists/cucc.txt");
  ASSERT_TRUE(error) << GetParam().text;
  EXPECT_EQ(error->message, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedPrefixList,
    testing::Values(
        BadList{"10.0.0.0/8\n\n10.0.0.0/33\n", "lists/cucc.txt:3: not an IP prefix: \"10.0.0.0/33\""},
        BadList{"# ok\n10.0.0.1/8\n", "lists/cucc.txt:2: host bits set in \"10.0.0.1/8\" (the network is 10.0.0.0/8)"},
        BadList{"2001:db8::1/32", "lists/cucc.txt:1: host bits set in \"2001:db8::1/32\" (the network is 2001:db8::/32)"},
        BadList{"010.0.0.0/8", "lists/cucc.txt:1: not an IP prefix: \"010.0.0.0/8\""},
        BadList{"10.0.0.0/8;;", "lists/cucc.txt:1: not an IP prefix: \"10.0.0.0/8;\""},
        BadList{"10.0.0.0 /8", "lists/cucc.txt:1: not an IP prefix: \"10.0.0.0 /8\""},
        BadList{"10.0.0.0/255.0.0.0", "lists/cucc.txt:1: not an IP prefix: \"10.0.0.0/255.0.0.0\""},
        BadList{"1.2.3.0/24 1.2.4.0/24", "lists/cucc.txt:1: not an IP prefix: \"1.2.3.0/24 1.2.4.0/24\""},
        BadList{"fe80::%1/64", "lists/cucc.txt:1: not an IP prefix: \"fe80::%1/64\""},
        BadList{"10.0.0.0/", "lists/cucc.txt:1: not an IP prefix: \"10.0.0.0/\""},
        BadList{"acl \"cucc\" {", "lists/cucc.txt:1: not an IP prefix: \"acl \"cucc\" {\""},
        BadList{"1.0.0.0/8\n\xEF\xBB\xBF" "2.0.0.0/8", "lists/cucc.txt:2: not an IP prefix: \"\xEF\xBB\xBF" "2.0.0.0/8\""},
        BadList{"1.2.3.0/24\n\x01\n", "lists/cucc.txt:2: not an IP prefix: \"?\""}));

TEST(MalformedPrefixList, TheSamePrefixUnderTwoCarriersIsAnError) {
  CarrierPrefixes p;
  ASSERT_FALSE(p.addList(0, "# x\n10.0.0.0/8\n10.0.0.0/8\n", "cmcc.txt"));  // twice in one list is harmless
  const auto error = p.addList(3, "1.0.0.0/8\n::ffff:10.0.0.0/104\n", "cernet.txt");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "cernet.txt:2: 10.0.0.0/8 is also in cmcc.txt line 2");
}

class PrefixFolder : public testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test runs at the same time out of each other's folder.
    dir = std::filesystem::temp_directory_path() /
          ("netcheck-prefixes-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
  }
  // Runs even when an ASSERT has ended the test early, so the folder doesn't stay behind.
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const char* name, const std::string& text) {
    // Binary mode keeps the line ends as given. The temporary stream closes at the end of the
    // statement, so the text is on disk before a load; writing the same name again replaces the
    // old content.
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  std::filesystem::path dir;
};

TEST_F(PrefixFolder, ReadsTheFourLists) {
  write("cmcc.txt", "10.0.0.0/8\n");
  write("ctcc.txt", "10.1.0.0/16\n");
  write("cucc.txt", "");
  write("cernet.txt", "2001:da8::/32;\n");
  auto loaded = loadCarrierPrefixes(dir);
  // The message is evaluated only when the assertion fails, so std::get does not throw after a
  // successful load.
  ASSERT_TRUE(std::holds_alternative<CarrierPrefixes>(loaded)) << std::get<PrefixListError>(loaded).message;
  const auto& p = std::get<CarrierPrefixes>(loaded);
  EXPECT_EQ(p.label(std::string_view("10.9.0.1")), "移动");
  EXPECT_EQ(p.label(std::string_view("10.1.0.1")), "电信");
  EXPECT_EQ(p.label(std::string_view("2001:da8:8000::1")), "教育网");
  // Three prefixes from four files: the empty list is accepted and adds none.
  EXPECT_EQ(p.prefixCount(), 3u);
}

TEST_F(PrefixFolder, AMissingListOrABadLineNamesTheFile) {
  write("cmcc.txt", "10.0.0.0/8\n");
  write("ctcc.txt", "\n10.1.0.0/16\n10.2.0.0/16x\n");
  write("cucc.txt", "");
  // cernet.txt is absent from the start, yet the bad line in ctcc.txt is what gets reported. Only
  // once that list is corrected does the second load name the absent file.
  auto loaded = loadCarrierPrefixes(dir);
  ASSERT_TRUE(std::holds_alternative<PrefixListError>(loaded));
  EXPECT_EQ(std::get<PrefixListError>(loaded).message,
            (dir / "ctcc.txt").string() + ":3: not an IP prefix: \"10.2.0.0/16x\"");

  write("ctcc.txt", "10.1.0.0/16\n");
  loaded = loadCarrierPrefixes(dir);
  ASSERT_TRUE(std::holds_alternative<PrefixListError>(loaded));
  EXPECT_EQ(std::get<PrefixListError>(loaded).message, (dir / "cernet.txt").string() + ": no such file");
}

}  // namespace
}  // namespace netcheck
