#include "report/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace report {
namespace {

std::vector<std::string> Visible(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name[0] != '.') out.push_back(name);
  }
  return out;
}

// While a page is written nothing but the old page shows in its directory
// (a web server listing it, a glob of *.html* meet no half page); after
// the commit the new page, with the usual mode; a page dropped uncommitted
// leaves the old one and nothing else.
TEST(FileSink, ThePageShowsWholeOrNotAtAll) {
  testutil::TempDir dir;
  const std::string path = dir.File("rates.html");
  std::ofstream(path) << "old";
  const mode_t old_mask = umask(022);
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    base::Result<std::unique_ptr<FileSink>> sink = FileSink::Open(path);
    ASSERT_TRUE(sink.ok()) << sink.status.message();
    std::string text = "new ";
    sink.value->Take(&text);
    text = "page";
    sink.value->Take(&text);
    EXPECT_EQ(Visible(dir.path()), std::vector<std::string>{"rates.html"});
    if (commit) {
      ASSERT_TRUE(sink.value->Commit().ok());
    }
    sink.value.reset();
    std::stringstream read;
    read << std::ifstream(path).rdbuf();
    EXPECT_EQ(read.str(), commit ? "new page" : "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace report
