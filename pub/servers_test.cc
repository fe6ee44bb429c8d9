// NATSURI read as a list of servers.
#include "pub/servers.h"

#include <gtest/gtest.h>

namespace pub {
namespace {

TEST(ParseServers, ListsInOrderWithCredentialsHidden) {
  struct Case {
    const char* list;
    std::vector<std::pair<std::string, std::string>> servers;  // url, shown
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", {{"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"}}},
      {"127.0.0.1", {{"127.0.0.1", "127.0.0.1"}}},
      {"localhost:4222", {{"localhost:4222", "localhost:4222"}}},
      {" nats://a:1 , tls://b.example:2 ,NATS://c_d:65535",
       {{"nats://a:1", "nats://a:1"}, {"tls://b.example:2", "tls://b.example:2"},
        {"NATS://c_d:65535", "NATS://c_d:65535"}}},
      {"nats://[::1]:4222,[fe80::1%eth0]", {{"nats://[::1]:4222", "nats://[::1]:4222"},
                                            {"[fe80::1%eth0]", "[fe80::1%eth0]"}}},
      {"nats://user:s3cr:et@h:4222", {{"nats://user:s3cr:et@h:4222", "nats://***@h:4222"}}},
      {"nats://t0ken@h,u:p@h2:1", {{"nats://t0ken@h", "nats://***@h"}, {"u:p@h2:1", "***@h2:1"}}},
      // What the client takes as it is: a path, a trailing "/", a zero-led port.
      {"nats://h:4222/", {{"nats://h:4222/", "nats://h:4222/"}}},
      {"nats://h:4222/sub,nats://h/x", {{"nats://h:4222/sub", "nats://h:4222/sub"},
                                        {"nats://h/x", "nats://h/x"}}},
      {"h:04222", {{"h:04222", "h:04222"}}},
      // A password holding commas stays one entry, hidden whole.
      {"nats://rc:Sec,retPart9@h:4222,nats://b:1",
       {{"nats://rc:Sec,retPart9@h:4222", "nats://***@h:4222"}, {"nats://b:1", "nats://b:1"}}},
      {"nats://a,b:c,d@h", {{"nats://a,b:c,d@h", "nats://***@h"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    base::Result<std::vector<Server>> got = ParseServers(c.list);
    ASSERT_TRUE(got.ok()) << got.status.message();
    std::vector<std::pair<std::string, std::string>> servers;
    for (const Server& s : got.value) servers.emplace_back(s.url, s.shown);
    EXPECT_EQ(servers, c.servers);
  }
}

// Each problem names the entry and what is wrong, and never the password.
TEST(ParseServers, RefusesWhatTheClientWouldMisread) {
  const std::pair<const char*, const char*> cases[] = {
      {"nats://127.0.0.1:4222,", R"("nats://127.0.0.1:4222,": entry 2 of 2 is empty)"},
      {",nats://127.0.0.1:4222", R"(",nats://127.0.0.1:4222": entry 1 of 2 is empty)"},
      {"nats://a:1,  ,nats://b:2", R"("nats://a:1,  ,nats://b:2": entry 2 of 3 is empty)"},
      {" ", R"(" ": entry 1 of 1 is empty)"},
      {"http://u:hunter2@h:4222",
       R"("http://***@h:4222": entry 1 of 1 has the scheme "http", not nats or tls)"},
      {"://h:4222", R"("://h:4222": entry 1 of 1 has the scheme "", not nats or tls)"},
      {"nats://:4222", R"("nats://:4222": entry 1 of 1 has no host)"},
      {"nats://u:hunter2@", R"("nats://***@": entry 1 of 1 has no host)"},
      {"nats://hunter2:hunter2,x@h:9x,nats://b",
       R"("nats://***@h:9x,nats://b": entry 1 of 2 has the bad port "9x")"},
      {"::not a url::", R"("::not a url::": entry 1 of 1 has no host)"},
      {"nats://127.0.0.1:notaport", R"("nats://127.0.0.1:notaport": entry 1 of 1 has the bad port "notaport")"},
      {"nats://h:0", R"("nats://h:0": entry 1 of 1 has the bad port "0")"},
      {"nats://h:65536", R"("nats://h:65536": entry 1 of 1 has the bad port "65536")"},
      {"nats://h:", R"("nats://h:": entry 1 of 1 has the bad port "")"},
      {"nats://h:4222?x", R"("nats://h:4222?x": entry 1 of 1 has the bad port "4222?x")"},
      {"nats://h#x", R"("nats://h#x": entry 1 of 1 has "#x" after its host)"},
      {"nats://a host:1", R"("nats://a host:1": entry 1 of 1 has the bad host "a host")"},
      {"nats://[::1", R"("nats://[::1": entry 1 of 1 has an address with no closing "]")"},
      {"nats://[]:1", R"("nats://[]:1": entry 1 of 1 has no host)"},
      {"nats://[zz]:1", R"("nats://[zz]:1": entry 1 of 1 has the bad address "zz")"},
      {"nats://a:pw@ok:1,nats://b:pw2@bad:x",
       R"("nats://***@ok:1,nats://***@bad:x": entry 2 of 2 has the bad port "x")"},
  };
  for (const auto& [list, message] : cases) {
    SCOPED_TRACE(list);
    base::Result<std::vector<Server>> got = ParseServers(list);
    EXPECT_FALSE(got.ok());
    EXPECT_EQ(got.status.message(), message);
    EXPECT_EQ(got.status.message().find("hunter2"), std::string::npos);
  }
}

TEST(HideCredentials, EachEntry) {
  EXPECT_EQ(HideCredentials("nats://u:p@a:1, tls://tok@b:2,c:3"), "nats://***@a:1, tls://***@b:2,c:3");
  EXPECT_EQ(HideCredentials("u:p@a@b:1"), "***@b:1");  // the last "@" ends them
  EXPECT_EQ(HideCredentials("nats://rc:Sec,retPart9@h:4222"), "nats://***@h:4222");
  EXPECT_EQ(HideCredentials("nats://a:1"), "nats://a:1");
}

}  // namespace
}  // namespace pub
