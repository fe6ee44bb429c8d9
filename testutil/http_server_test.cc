// The tests' loopback page server, on its own.
#include <string>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace testutil {
namespace {

// A server ended as soon as it was made (a test process that only lists its
// tests does this) ends at once, however soon after its start the end
// comes.
TEST(HttpServer, EndedAsSoonAsMadeEnds) {
  for (int i = 0; i < 200; ++i) {
    HttpServer s;
    ASSERT_GT(s.port(), 0);
  }
}

}  // namespace
}  // namespace testutil
