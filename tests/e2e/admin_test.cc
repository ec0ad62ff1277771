// qvsmaster and kdqd as an administrator meets them: what the listings show,
// what the messages say, the summaries, and a daemon's root set up from
// nothing.  The real programs throughout.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/e2e/e2e.h"

namespace qvs::e2e {
namespace {

namespace fs = std::filesystem;

// Runs a shell command line; its exit status.
int sh(const std::string& line) {
  const int st = std::system(line.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string q(const std::string& s) { return "'" + s + "'"; }

// The line of `listing` that ends with `name`.
std::string line_of(const std::string& listing, const std::string& name) {
  for (const std::string& l : lines_of(listing))
    if (l.size() >= name.size() &&
        l.compare(l.size() - name.size(), name.size(), name) == 0)
      return l;
  return "";
}

TEST(QvsMasterList, VerboseMarksFilesWithAnAccessControlList) {
  temp_dir d;
  const std::string t = d / "tree";
  fs::create_directories(t + "/withdef");
  fs::create_directories(t + "/plaindir");
  write_bytes(t + "/acl", "a\n");
  write_bytes(t + "/plain", "p\n");
  ::chmod((t + "/acl").c_str(), 0640);
  if (sh("setfacl -m u:12345:r " + q(t + "/acl") +
         " && setfacl -d -m u:12345:rx " + q(t + "/withdef") +
         " 2>/dev/null") != 0)
    GTEST_SKIP() << "no access control lists on this file system";
  const std::string arc = d / "a.qvs";
  ASSERT_EQ(run_master(d.path(), {"backup", t, "-f", arc, "--root", d / "root"})
                .status,
            0);
  const run_result r = run_master(d.path(), {"list", "-v", "-f", arc});
  ASSERT_EQ(r.status, 0) << r.err;
  // The mask takes the group's place, as ls -l shows it.
  EXPECT_EQ(line_of(r.out, "/acl").substr(0, 12), "-rw-r-----+ ") << r.out;
  EXPECT_EQ(line_of(r.out, "/withdef").substr(0, 12), "drwxr-xr-x+ ") << r.out;
  EXPECT_EQ(line_of(r.out, "/plain").substr(0, 11), "-rw-r--r-- ") << r.out;
  EXPECT_EQ(line_of(r.out, "/plaindir").substr(0, 11), "drwxr-xr-x ") << r.out;
  // Without -v, names only.
  EXPECT_TRUE(
      contains(run_master(d.path(), {"list", "-f", arc}).out, t + "/acl\n"));
}

// Runs qvsmaster with `args` as an ordinary user (nobody when this is root),
// its output in files under `dir`.
run_result as_user(const std::string& dir, const std::string& args) {
  const std::string pre =
      ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups "
                       : "";
  run_result r;
  r.status =
      sh(pre + q(std::string(QVS_BIN_DIR) + "/qvsmaster") + " " + args + " >" +
         q(dir + "/user.out") + " 2>" + q(dir + "/user.err") + " </dev/null");
  r.out = read_text(dir + "/user.out");
  r.err = read_text(dir + "/user.err");
  return r;
}

TEST(QvsMasterMessages, UnreadableDirectoriesAndForeignOwnersAsAUserMeetsThem) {
  temp_dir d;
  ::chmod(d.path().c_str(), 0777);  // the ordinary user works in here too
  const std::string t = d / "tree";
  fs::create_directories(t + "/closed");
  fs::create_directories(t + "/open");
  write_bytes(t + "/closed/secret", "s\n");
  write_bytes(t + "/open/f", "f\n");
  sh("chmod -R a+rwX " + q(t));
  ::chmod((t + "/closed").c_str(), 0);
  {
    SCOPED_TRACE("a directory the agent cannot enter counts in the report");
    const run_result r =
        as_user(d.path(), "backup " + q(t) + " -f " + q(d / "u.qvs") +
                              " --root " + q(d / "uroot"));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, t + "/closed: Cannot open directory: "
                                    "Permission denied (LISTDIR refused, "
                                    "code 23)"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "  " + t +
                                    "/closed: Cannot open directory: "
                                    "Permission denied (code 23)\n"))
        << r.out;
    EXPECT_TRUE(contains(
        r.out, "Report: 1 errors, 1 directories and 0 files not treated"))
        << r.out;
    EXPECT_FALSE(contains(r.out + r.err, "errno")) << r.out << r.err;
  }
  ::chmod((t + "/closed").c_str(), 0755);
  if (::geteuid() != 0) return;  // the archive below needs root's files
  {
    SCOPED_TRACE("a user's restore of root's files: no owner errors");
    const std::string arc = d / "root.qvs";
    ASSERT_EQ(run_master(d.path(), {"backup", t + "/open", "-f", arc, "--root",
                                    d / "root"})
                  .status,
              0);
    ::chmod(arc.c_str(), 0644);
    const run_result r =
        as_user(d.path(), "restore -f " + q(arc) + " --to " + q(d / "out") +
                              " --root " + q(d / "uroot"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Report: 0 errors")) << r.out;
    EXPECT_EQ(read_text(d / "out" + t + "/open/f"), "f\n");
  }
}

}  // namespace
}  // namespace qvs::e2e
