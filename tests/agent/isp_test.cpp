#include "probe/isp.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

struct IspCase {
  const char* text;
  const char* label;
};

void PrintTo(const IspCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CarrierLabel : public testing::TestWithParam<IspCase> {};

TEST_P(CarrierLabel, FollowsTheFourTestsInOrder) {
  EXPECT_EQ(getIPISP(GetParam().text), GetParam().label) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Table, CarrierLabel,
    testing::Values(
        // the network test
        IspCase{"198.18.0.0", "移动"}, IspCase{"198.18.200.7", "移动"}, IspCase{"198.19.255.255", "移动"},
        IspCase{"198.17.255.255", "未知"}, IspCase{"198.20.0.0", "未知"},
        IspCase{"::ffff:198.19.0.1", "移动"}, IspCase{"::198.18.0.1", "未知"},
        IspCase{"198.018.0.1", "未知"}, IspCase{"198.18.0.1%eth0", "未知"},
        // the marker test, on the raw text
        IspCase{"64:ff9b::c612:101", "移动"}, IspCase{"2001:db8::c613", "移动"},
        IspCase{"64:ff9b::C612:101", "未知"}, IspCase{"abc6123", "移动"},
        // known answers, whole text only
        IspCase{"112.0.0.139", "移动"}, IspCase{"218.0.0.189", "电信"}, IspCase{"221.0.0.130", "联通"},
        IspCase{"166.111.0.61", "教育网"}, IspCase{"112.0.0.13", "未知"}, IspCase{"112.0.0.1390", "未知"},
        IspCase{" 112.0.0.139", "未知"}, IspCase{"::ffff:112.0.0.139", "未知"},
        IspCase{"", "未知"}, IspCase{"1.2.3.4", "未知"}, IspCase{"2001:db8::1", "未知"}));

}  // namespace
}  // namespace netcheck
