// Passwords never reach a message, whatever shape the database is named in.
#include <gtest/gtest.h>

#include "store/database_url.h"

namespace collector {
namespace {

TEST(DatabaseUrl, RedactsEveryPasswordShape) {
  struct Case {
    const char* text;
    const char* database;
    const char* expected;
  };
  const Case cases[] = {
      {"postgresql://admin:TopSecret1@db.example/netcheck", "", "postgresql://admin:***@db.example/netcheck"},
      {"PostgreSQL://admin:TopSecret1@db/x", "", "PostgreSQL://admin:***@db/x"},
      // '@' inside the password: the userinfo ends at the last one.
      {"postgresql://admin:Top@Secret3@db:5432/x", "", "postgresql://admin:***@db:5432/x"},
      {"postgresql://admin:a/b@c@db/x", "", "postgresql://admin:***@db/x"},
      {"postgresql://127.0.0.1:1/db?user=admin&password=TopSecret6", "",
       "postgresql://127.0.0.1:1/db?user=admin&password=***"},
      {"postgresql://127.0.0.1:1/db?PASSWORD=TopSecret6&sslmode=disable", "",
       "postgresql://127.0.0.1:1/db?PASSWORD=***&sslmode=disable"},
      {"host=127.0.0.1 port=1 password=TopSecret7 dbname=x", "", "host=127.0.0.1 port=1 password=*** dbname=x"},
      {"host=h password = 'Top Secret\\' 9' user=u", "", "host=h password = *** user=u"},
      {"cannot connect to postgresql://u:pw@h/db: refused", "", "cannot connect to postgresql://u:***@h/db: refused"},
      // No URL shape left, but the password itself turns up in a message.
      {"server said: password TopSecret5 rejected", "postgresql://u:TopSecret5@h/db",
       "server said: password *** rejected"},
      {"decoded: Top@Secret", "postgresql://u:Top%40Secret@h/db", "decoded: ***"},
      {"postgresql://u@h/db (no password)", "", "postgresql://u@h/db (no password)"},
      {"/var/lib/netcheck/reports.db", "/var/lib/netcheck/reports.db", "/var/lib/netcheck/reports.db"},
      {"passwordless=yes mypassword=x", "", "passwordless=yes mypassword=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSecrets(c.text, c.database), c.expected) << c.text;
}

TEST(DatabaseUrl, TellsPostgresUrlsFromFilesAndRefusesLookAlikes) {
  for (const char* url : {"postgresql://h/db", "postgres://h/db", "PostgreSQL://h/db", "POSTGRES://h"})
    EXPECT_TRUE(isPostgresUrl(url)) << url;
  EXPECT_EQ(normalizedPostgresUrl("PostgreSQL://Admin:PW@H/Db"), "postgresql://Admin:PW@H/Db");
  for (const char* file : {"reports.db", "/srv/data/reports.db", "collector-data/x=y.db", "a b.db"}) {
    EXPECT_FALSE(isPostgresUrl(file)) << file;
    EXPECT_FALSE(refusedDatabaseValue(file)) << file;
  }
  for (const char* lookAlike : {"host=127.0.0.1 port=1 password=x", "dbname = netcheck", "  user=admin",
                                "mysql://root:pw@h/db", "jdbc:postgresql://h/db", "postgresql:netcheck",
                                "pgsql://h/db"})
    EXPECT_TRUE(refusedDatabaseValue(lookAlike)) << lookAlike;
}

}  // namespace
}  // namespace collector
