#include "base/file.h"
#include "base/sha256.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory and removes it with its contents afterwards.
class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a string it can change.
    std::string templ = (fs::temp_directory_path() / "replace-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as "".
  std::string Read(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Every name in the directory, sorted, one a line.
  std::string Names() const {
    // The set does the sorting, since directory_iterator gives names in no fixed order.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    std::string out;
    for (const std::string& n : names) out += n + "\n";
    return out;
  }

  std::string dir_;
};

TEST_F(ReplaceFileTest, ReplacesWholeWithTheModeAskedAndLeavesNothingElse) {
  const std::string path = dir_ + "/out.txt";
  ASSERT_TRUE(base::ReplaceFile(path, "first").ok());
  // The first call left the default 0600, so 0644 below can come only from this one.
  ASSERT_TRUE(base::ReplaceFile(path, "second", {.mode = 0644}).ok());
  EXPECT_EQ(Read("out.txt"), "second");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Names(), "out.txt\n");
}

// What is at the name is replaced, never written through nor waited on: a
// link to a file elsewhere, a FIFO nobody reads.
TEST_F(ReplaceFileTest, NeverWritesThroughALinkNorWaitsOnAPipe) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep me";
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  ASSERT_TRUE(base::ReplaceFile(dir_ + "/link", "new").ok());
  // Opening the pipe itself for writing would block here, as nothing reads from it.
  ASSERT_TRUE(base::ReplaceFile(dir_ + "/pipe", "new").ok());
  EXPECT_EQ(Read("victim"), "keep me");
  EXPECT_EQ(Read("link"), "new");
  EXPECT_EQ(Read("pipe"), "new");
  EXPECT_FALSE(fs::is_symlink(dir_ + "/link"));
}

// A file cannot be renamed over a directory, so this fails at the last step, with the temporary
// file already written and in need of removal.
TEST_F(ReplaceFileTest, AFailedReplaceLeavesTheNameAndNoTemporaryFile) {
  fs::create_directory(dir_ + "/taken");
  std::ofstream(dir_ + "/taken/inside") << "x";
  const base::Status s = base::ReplaceFile(dir_ + "/taken", "data");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("taken"), std::string::npos) << s.message();
  EXPECT_TRUE(fs::is_directory(dir_ + "/taken"));
  EXPECT_EQ(Names(), "taken\n");
}

// A name without a slash is used directly under the caller's descriptor, which stays open and is
// the caller's to close.
TEST_F(ReplaceFileTest, ByDirectoryDescriptor) {
  const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_TRUE(base::ReplaceFile(dir, "name", "in the directory").ok());
  close(dir);
  EXPECT_EQ(Read("name"), "in the directory");
}

// The umask comes off the mode when asked, and only then.
TEST_F(ReplaceFileTest, LessUmaskTakesTheUmaskOffTheMode) {
  const mode_t old = umask(027);
  const base::Status with = base::ReplaceFile(dir_ + "/with", "x", {.mode = 0666, .less_umask = true});
  const base::Status without = base::ReplaceFile(dir_ + "/without", "x", {.mode = 0666});
  umask(old);
  ASSERT_TRUE(with.ok()) << with.message();
  ASSERT_TRUE(without.ok()) << without.message();
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/with").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat((dir_ + "/without").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(Names(), "with\nwithout\n");
}

// Only a regular file is read, never through a link nor waiting on a pipe,
// and no more than the most asked for.
TEST_F(ReplaceFileTest, ReadFileReadsRegularFilesOnly) {
  using Outcome = base::FileRead::Outcome;
  std::ofstream(dir_ + "/file") << "contents";
  ASSERT_EQ(symlink((dir_ + "/file").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  fs::create_directory(dir_ + "/dir");
  struct Case {
    std::string name;
    size_t most;
    Outcome outcome;
    int error;
    std::string data;
  };
  const Case cases[] = {
      {"file", 100, Outcome::kWhole, 0, "contents"},
      {"file", 8, Outcome::kWhole, 0, "contents"},
      {"file", 7, Outcome::kTooLarge, 0, "contents"},
      {"link", 100, Outcome::kNotOpened, ELOOP, ""},
      {"pipe", 100, Outcome::kNotRegular, 0, ""},
      {"dir", 100, Outcome::kNotRegular, 0, ""},
      {"missing", 100, Outcome::kNotOpened, ENOENT, ""},
  };
  const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (const Case& c : cases) {
    const base::FileRead r = base::ReadFile(dir, c.name, c.most);
    EXPECT_EQ(r.outcome, c.outcome) << c.name << " " << c.most;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.data, c.data) << c.name;
    EXPECT_EQ(r.ok(), c.outcome == Outcome::kWhole) << c.name;
  }
  close(dir);
  EXPECT_EQ(base::ReadFile(AT_FDCWD, dir_ + "/file").data, "contents");
}

// Parts written one after another appear at the name only at the commit,
// whole; a file dropped uncommitted leaves the name as it was and nothing
// beside it.
TEST_F(ReplaceFileTest, AtomicFileAppearsWholeAtItsCommitOnly) {
  const std::string path = dir_ + "/page";
  std::ofstream(path) << "old";
  {
    base::Result<std::unique_ptr<base::AtomicFile>> f = base::AtomicFile::Create(AT_FDCWD, path);
    ASSERT_TRUE(f.ok()) << f.status.message();
    ASSERT_TRUE(f.value->Write("dropped").ok());
    EXPECT_EQ(f.value->temporary_name().rfind(dir_ + "/.page.", 0), 0u) << f.value->temporary_name();
  }
  EXPECT_EQ(Read("page"), "old");
  EXPECT_EQ(Names(), "page\n");
  base::Result<std::unique_ptr<base::AtomicFile>> f =
      base::AtomicFile::Create(AT_FDCWD, path, {.mode = 0640});
  ASSERT_TRUE(f.ok()) << f.status.message();
  for (const char* part : {"one ", "two ", "three"}) {
    ASSERT_TRUE(f.value->Write(part).ok());
    EXPECT_EQ(Read("page"), "old");
  }
  ASSERT_TRUE(f.value->Commit().ok());
  EXPECT_EQ(Read("page"), "one two three");
  EXPECT_EQ(Names(), "page\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// An exclusive file never replaces what is at its name: the commit fails,
// the old file stays and nothing is left beside it.
TEST_F(ReplaceFileTest, AnExclusiveFileKeepsWhatIsThere) {
  std::ofstream(dir_ + "/taken") << "first";
  const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (const char* name : {"taken", "free"}) {
    base::Result<std::unique_ptr<base::AtomicFile>> f =
        base::AtomicFile::Create(dir, name, {.mode = 0644, .exclusive = true});
    ASSERT_TRUE(f.ok()) << f.status.message();
    ASSERT_TRUE(f.value->Write("second").ok());
    const base::Status s = f.value->Commit();
    EXPECT_EQ(s.ok(), std::string(name) == "free") << name << ": " << s.message();
    if (!s.ok()) {
      EXPECT_NE(s.message().find("File exists"), std::string::npos) << s.message();
    }
  }
  close(dir);
  EXPECT_EQ(Read("taken"), "first");
  EXPECT_EQ(Read("free"), "second");
  EXPECT_EQ(Names(), "free\ntaken\n");
}

// Known digests, whole or in parts.
TEST(Sha256, GivesTheKnownDigestsWholeOrInParts) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(base::Sha256Hex("abc"), abc);
  EXPECT_EQ(base::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  base::Sha256 parts;
  EXPECT_TRUE(parts.Update("a") && parts.Update("") && parts.Update("bc"));
  EXPECT_EQ(parts.HexDigest().value_or("failed"), abc);
}

}  // namespace
