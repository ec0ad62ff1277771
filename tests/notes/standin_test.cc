// The stand-in helper qvsnotes, driven through the agent's side of the
// protocol: listings, consistent copies, unchanged databases, names it must
// refuse, and a database that changes while it is copied.

#include <dirent.h>
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "backup/criteria.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"
#include "tests/notes/notes_fixture.h"

namespace qvs::notestest {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(seed + (i * 7919 % 251));
  return s;
}

class StandIn : public NotesTest {
 protected:
  void SetUp() override {
    NotesTest::SetUp();
    data_ = dir_.mkdir("data");
    tmp_ = dir_.mkdir("tmp");
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    register_helper(standin_bin, data_);
    g_crit = crit_state{};
  }
  void TearDown() override {
    NotesTest::TearDown();
    ::unsetenv("TMPDIR");
    ::unsetenv("QVSNOTES_COPY_PAUSE_MS");
    g_crit = crit_state{};
  }
  std::set<std::string> names(const char* dir, int* rc) {
    xlist* l = newlist();
    *rc = get_notes(dir, l);
    std::set<std::string> out;
    for (xelem* e = xfirstelm(l); e != nullptr; e = xnextelm(e)) {
      char** v = xgetprop(e, "NOM");
      if (v != nullptr) out.insert(*v);
    }
    (void)freelist(l);
    return out;
  }
  // Files left in the temporary directory, below its top level.
  std::size_t left_in_tmp() const {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp_))
      if (e.is_regular_file()) ++n;
    return n;
  }

  std::string data_, tmp_;
};

TEST_F(StandIn, Listings) {
  (void)dir_.mkdir("data/mail");
  (void)dir_.mkdir("data/old.box");
  (void)dir_.mkdir("data/odd.nsf");  // a directory named like a database
  (void)dir_.write("data/names.nsf", "N");
  (void)dir_.write("data/Upper.NSF", "U");
  (void)dir_.write("data/readme.txt", "not a database");
  (void)dir_.write("data/mail/user.nsf", "user");
  struct Case {
    const char* dir;
    int rc;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"Lotus_Notes:", LIST_OK, {"mail", "old.box", "names.nsf", "Upper.NSF"}},
      {"Lotus_Notes:/", LIST_OK, {"mail", "old.box", "names.nsf", "Upper.NSF"}},
      {"Lotus_Notes:/mail", LIST_OK, {"user.nsf"}},
      {"Lotus_Notes:\\mail\\", LIST_OK, {"user.nsf"}},
      {"Lotus_Notes:/old.box", LIST_OK, {}},
      {"Lotus_Notes:/none", LIST_ERROR, {}},
      {"Lotus_Notes:/../..", LIST_ERROR, {}},
      {"Lotus_Notes:/mail/../..", LIST_ERROR, {}},
  };
  pid_t helper = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    int rc = 0;
    EXPECT_EQ(names(c.dir, &rc), c.names);
    EXPECT_EQ(rc, c.rc);
    if (helper == 0) helper = helper_pid();
    EXPECT_EQ(helper_pid(), helper) << "refusals keep the helper in step";
  }
  (void)close_notes_module();
  EXPECT_TRUE(reaped(helper));
}

TEST_F(StandIn, CopiesAndUnchangedDatabases) {
  (void)dir_.mkdir("data/mail");
  const std::string db = dir_.write("data/mail/user.nsf", pattern(200000, 1));
  ::chmod(db.c_str(), 0640);
  const timespec t[2] = {{1600000000, 0}, {1700000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), t, 0), 0);

  char* copy = request_backup_notes("Lotus_Notes:/mail/user.nsf");
  ASSERT_NE(copy, nullptr) << g_bkp.bkpmessage.c_str();
  const std::string name = copy;
  (void)xmfree(copy);
  EXPECT_EQ(name.rfind(tmp_ + "/", 0), 0u) << name;
  EXPECT_EQ(slurp(name), slurp(db));
  struct stat st;
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  EXPECT_EQ(end_backup_notes(), RETOUI);
  EXPECT_NE(::access(name.c_str(), F_OK), 0) << "the copy is removed";
  EXPECT_EQ(end_backup_notes(), RETOUI) << "nothing open: nothing sent";

  struct Case {
    const char* what;
    long long since;  // -1: no time condition
    bool unchanged;
  };
  const Case cases[] = {
      {"no time condition", -1, false},
      {"changed after the time", 1699999999, false},
      {"not changed since", 1700000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_crit.timeflags = c.since >= 0 ? MT_GT : 0;
    g_crit.mtimegt = c.since;
    char* r = request_backup_notes("Lotus_Notes:/mail/user.nsf");
    ASSERT_NE(r, nullptr) << g_bkp.bkpmessage.c_str();
    EXPECT_EQ(std::string(r) == NOTES_NOT_MODIFIED, c.unchanged) << r;
    (void)xmfree(r);
    EXPECT_EQ(end_backup_notes(), RETOUI);
  }
  EXPECT_EQ(left_in_tmp(), 0u);

  const struct {
    const char* name;
    const char* message;
  } refused[] = {
      {"Lotus_Notes:/mail", "not a database: Lotus_Notes:/mail"},
      {"Lotus_Notes:/gone.nsf", "no database `"},
      {"Lotus_Notes:/../x.nsf", "leaves the data directory"},
  };
  const pid_t helper = helper_pid();
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(request_backup_notes(r.name), nullptr);
    EXPECT_NE(std::string(g_bkp.bkpmessage.c_str()).find(r.message),
              std::string::npos)
        << g_bkp.bkpmessage.c_str();
    EXPECT_EQ(helper_pid(), helper);
  }
  (void)close_notes_module();
  EXPECT_TRUE(reaped(helper));
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the helper's directory is removed";
}

// The copy is checked against the database after it was made: a change in
// the meantime makes a new copy, and a database that never holds still is
// refused rather than copied in pieces of several states.  The database
// changes as soon as a copy of it appears, and each copy takes a quarter of
// a second (5 chunks, a pause after each), so that the change lands inside
// that copy even on a loaded host.
TEST_F(StandIn, DatabaseChangingDuringTheCopy) {
  ::setenv("QVSNOTES_COPY_PAUSE_MS", "50", 1);
  const std::string db = dir_.write("data/busy.nsf", pattern(5 * 65536, 3));
  ASSERT_EQ(fork_notes_process(), RETOUI);
  // Changes the database at each new copy, `times` times.
  auto change_at_copies = [&](int times) {
    std::set<std::string> seen;
    for (int i = 0; i < 5000 && static_cast<int>(seen.size()) < times; ++i) {
      try {
        for (const auto& e : fs::recursive_directory_iterator(tmp_)) {
          if (!e.is_regular_file() || !seen.insert(e.path().string()).second)
            continue;
          std::ofstream f(db, std::ios::binary | std::ios::app);
          f << "CHANGED" << seen.size();
        }
      } catch (const fs::filesystem_error&) {
        // A copy went away while the directory was read: look again.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  {
    SCOPED_TRACE("changed once: copied again");
    std::thread writer(change_at_copies, 1);
    char* copy = request_backup_notes("Lotus_Notes:/busy.nsf");
    writer.join();
    ASSERT_NE(copy, nullptr) << g_bkp.bkpmessage.c_str();
    EXPECT_EQ(slurp(copy), slurp(db));
    EXPECT_NE(slurp(db).find("CHANGED1"), std::string::npos);
    EXPECT_TRUE(logged("changed during the copy: copied again"));
    (void)xmfree(copy);
    EXPECT_EQ(end_backup_notes(), RETOUI);
  }
  {
    SCOPED_TRACE("never holds still: refused");
    std::thread writer(change_at_copies, 3);
    char* copy = request_backup_notes("Lotus_Notes:/busy.nsf");
    writer.join();
    EXPECT_EQ(copy, nullptr);
    EXPECT_NE(std::string(g_bkp.bkpmessage.c_str()).find("kept changing"),
              std::string::npos)
        << g_bkp.bkpmessage.c_str();
  }
  EXPECT_EQ(left_in_tmp(), 0u) << "no half-made copy is left";
}

}  // namespace
}  // namespace qvs::notestest
