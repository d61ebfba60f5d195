// A raw body as the SQLite file keeps it: deflated when that saves enough,
// as received otherwise, and given back byte for byte either way.
#include "store/body_pack.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ingest/pipeline.h"
#include "store/store.h"
#include "temp_folder.h"

namespace collector {
namespace {

// What the agent sends from a machine with two adapters and a route table
// of some sixty lines: the table as the body carries it (escaped) and as a
// reader decodes it.
std::string agentRoutes(const char* lineEnd = "\r\n") {
  std::string out;
  for (int i = 0; i < 60; ++i)
    out += "10." + std::to_string(i * 37 % 250) + ".0.0        255.255.0.0     10.20.30.1      10.20.30.40     " +
           std::to_string(i % 90) + lineEnd;
  return out;
}
std::string agentBody() {
  return R"j({"school":"某某大学","local_ip":"10.20.30.40","public_ip":"203.0.113.7","configured_dns":"10.0.0.1",)j"
         R"j("interfaces_info":"名称: 以太网\n  IPv4: 10.20.30.40\n  DNS: 10.0.0.1\n名称: WLAN\n  IPv4: 192.168.1.23\n",)j"
         R"j("routes":")j" +
         agentRoutes("\\r\\n") + R"j(","outbound_if":"以太网 (10.20.30.40)","c4_result":"221.0.0.130 (联通)"})j";
}

std::string randomBytes(std::size_t n) {
  std::mt19937 next(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(next() & 0xff);
  return out;
}

TEST(BodyPack, ABodyIsKeptDeflatedOnlyWhereThatSavesEnoughAndComesBackWhole) {
  std::string chinese;
  while (chinese.size() < 3000) chinese += "校园网络自检报告，";
  const struct {
    const char* what;
    std::string body;
    bool packed;
  } cases[] = {
      {"the agent's report", agentBody(), true},
      {"Chinese text", chinese, true},
      {"just under the size worth deflating", std::string(kPackFromBytes - 1, 'a'), false},
      {"the size worth deflating", std::string(kPackFromBytes, 'a'), true},
      {"bytes that do not deflate", randomBytes(4000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto packed = packBody(c.body);
    ASSERT_EQ(packed.has_value(), c.packed);
    if (!packed) {
      // Kept as it is, and read as it is.
      EXPECT_FALSE(isPackedBody(c.body));
      EXPECT_EQ(unpackBody(c.body), c.body);
      continue;
    }
    EXPECT_TRUE(isPackedBody(*packed));
    EXPECT_LE(packed->size(), c.body.size() - c.body.size() / 8);
    EXPECT_EQ(unpackBody(*packed), c.body);
  }
  // The agent's report, mostly its route table, takes a fraction of itself.
  EXPECT_LT(packBody(agentBody())->size() * 4, agentBody().size());
}

TEST(BodyPack, DamagedBytesAreRefusedRatherThanGivenBackWrong) {
  const std::string packed = *packBody(agentBody());
  std::string longer = packed, shorter = packed, huge = packed;
  longer[2] = static_cast<char>(longer[2] + 1);  // the length field, one more than the stream gives
  shorter[2] = static_cast<char>(shorter[2] - 1);
  huge[2] = huge[3] = huge[4] = huge[5] = '\xff';
  const struct {
    const char* what;
    std::string stored;
  } cases[] = {
      {"cut short", packed.substr(0, packed.size() - 3)},
      {"with bytes after its end", packed + "xyz"},
      {"a length more than it gives", longer},
      {"a length less than it gives", shorter},
      {"a length no stream of its size can give", huge},
      {"a header and nothing", packed.substr(0, 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(unpackBody(c.stored), std::runtime_error);
  }
}

std::optional<std::int64_t> add(Store& store, const ReportPipeline& pipeline, const std::string& body) {
  std::promise<std::optional<std::int64_t>> answered;
  store.add(std::get<NewReport>(pipeline.accept(body, 1767225600000, "127.0.0.1")),
            [&](std::optional<std::int64_t> id) { answered.set_value(id); });
  return answered.get_future().get();
}

// The store deflates what ingest hands it; every reader gets the body as
// received, a row kept as it came (as an older version wrote it) included,
// and a damaged row is an error, not a wrong body.
TEST(BodyPack, TheSqliteStoreKeepsBodiesDeflatedAndEveryReaderGetsThemWhole) {
  const test::TempFolder dir("collector-body-pack");
  const ReportPipeline pipeline;
  auto store = openStore({dir.file("reports.db"), true, 16});
  const std::string body = agentBody();
  const auto packedId = add(*store, pipeline, body);
  ASSERT_TRUE(packedId.has_value());
  // Written without prepare(): kept as received.
  ASSERT_EQ(store->importReports({{*packedId + 1, std::get<NewReport>(pipeline.accept(body, 1767225600000, "::1"))}}),
            1u);

  std::vector<SqlRow> rows;
  store->query("SELECT id, hex(substr(raw_body, 1, 2)), length(raw_body), length(report_body(raw_body)),"
               " report_member(raw_body, 'routes') FROM reports ORDER BY id",
               {}, [&](const SqlRow& row) { rows.push_back(row); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "0001");
  EXPECT_LT(std::stoul(rows[0][2]) * 4, body.size());
  EXPECT_NE(rows[1][1], "0001");
  EXPECT_EQ(rows[1][2], std::to_string(body.size()));
  for (const auto& row : rows) {
    EXPECT_EQ(row[3], std::to_string(body.size()));
    EXPECT_EQ(row[4], agentRoutes());
  }
  const auto stored = store->reportsAfter(0, 10);
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& r : stored) {
    EXPECT_EQ(r.rawBody, body);
    EXPECT_EQ(r.values[5], agentRoutes());  // the route table, read from the body
  }

  ASSERT_EQ(store->execute("UPDATE reports SET raw_body = substr(raw_body, 1, length(raw_body) - 3) WHERE id = ?",
                           {*packedId}),
            1);
  try {
    store->reportsAfter(0, 10);
    ADD_FAILURE() << "a damaged body was read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
  }
  store->close();
}

}  // namespace
}  // namespace collector
