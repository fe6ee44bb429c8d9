// What the report's tests share: stores written by the store's own code.
#ifndef REPORT_TEST_SUPPORT_H_
#define REPORT_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "db/db.h"
#include "db/test_support.h"

namespace report::testing {

struct Change {
  std::string name;
  std::string parser;
  double buy;
  double sell;
  std::string parsed;  // the store's timestamp text, UTC
};

// Makes the store at `path` with the crawler's schema and writes `changes`
// in order through the store's own operations (a new institution row for a
// name not seen yet).
inline void MakeStore(const std::string& path, const std::vector<Change>& changes) {
  const base::Logger quiet([](std::string_view) {});
  std::unique_ptr<db::DB> store = db::test_support::OpenStore(path, quiet);
  ASSERT_NE(store, nullptr);
  for (const Change& c : changes) {
    base::Result<db::Institution> inst = store->GETInstitution(c.name);
    int64_t id = inst.value.ID;
    if (!inst.ok()) {
      base::Result<int64_t> added = store->ADDInstitution(c.name);
      ASSERT_TRUE(added.ok()) << added.status.message();
      id = added.value;
    }
    base::Result<base::Time> t = base::ParseTimestamp(c.parsed);
    ASSERT_TRUE(t.ok()) << c.parsed;
    base::History h{c.name, c.buy, c.sell, c.parser, t.value};
    base::Status s = store->AddNew(h, id);
    ASSERT_TRUE(s.ok()) << s.message();
  }
}

// Sets the process's zone for the test's lifetime.
class Zone {
 public:
  explicit Zone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace report::testing

#endif  // REPORT_TEST_SUPPORT_H_
