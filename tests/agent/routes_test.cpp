// The route capture through a real child: the bytes as printed, or the one
// failure text.
#include "inventory/routes.h"

#include <gtest/gtest.h>

#include "support/child_programs.h"

namespace netcheck {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnvironment;
using testing_support::ScratchFolder;

class RouteCapture : public testing::Test {
 protected:
  RouteCapture() : path_("PATH", (scratch_.path() / "bin").string()) { scratch_.installFake("bin", "routetool"); }
  std::string capture(std::vector<std::string> arguments, std::chrono::milliseconds limit = 30s) {
    return getRoutes({"routetool", std::move(arguments)}, limit);
  }
  ScratchFolder scratch_;
  ScopedEnvironment path_;
};

TEST_F(RouteCapture, BytesPassUnchanged) {
  const std::string table =
      "IPv4 路由表\r\n===\r\n活动路由:\r\n  0.0.0.0  0.0.0.0  192.168.1.1  192.168.1.10  25\r\n\xB7\xD3\xC9\r\n\r\n";
  EXPECT_EQ(capture({"print", scratch_.write("table", table).string()}), table);
}

TEST_F(RouteCapture, EmptyOutputIsAnEmptyTableNotAFailure) {
  EXPECT_EQ(capture({"print", scratch_.write("empty", "").string()}), "");
}

TEST_F(RouteCapture, EveryFailureIsTheOneFixedText) {
  EXPECT_EQ(capture({"fail", "1", "default via 10.0.0.1\n"}), "无法获取路由表");
  EXPECT_EQ(capture({"hang"}, 200ms), "无法获取路由表");
  EXPECT_EQ(getRoutes({"no-such-route-tool", {}}, 5s), "无法获取路由表");
}

}  // namespace
}  // namespace netcheck
