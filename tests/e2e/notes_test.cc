// Lotus Notes databases end to end: qvsmaster backs up the volume
// "Lotus_Notes:" through the real agent and the stand-in helper qvsnotes
// registered in the root it prepares, and restores the databases, compared
// byte for byte with the originals.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/e2e/e2e.h"

namespace qvs::e2e {
namespace {

namespace fs = std::filesystem;

// Every regular file under `dir`, by path relative to it, with its bytes.
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  // Only files are collected; directories, even empty ones, leave no key, so two trees compare
  // equal by file paths and bytes alone.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      out[fs::relative(e.path(), dir).string()] = read_text(e.path());
  return out;
}

TEST(NotesVolume, BackupAndRestoreThroughTheStandIn) {
  temp_dir d;
  const std::string data = d / "data", root = d / "root";
  fs::create_directories(data + "/mail/archive");
  fs::create_directories(data + "/old.box");
  // old.box/x.nsf stays in the expected map, so a directory whose name has a dot in it is backed
  // up like any other.
  write_bytes(data + "/names.nsf", random_bytes(70000, 1));
  write_bytes(data + "/empty.nsf", "");
  write_bytes(data + "/mail/user.nsf", random_bytes(400000, 2));
  write_bytes(data + "/mail/archive/2024.nsf", std::string(200000, 'z'));
  write_bytes(data + "/old.box/x.nsf", "x");
  write_bytes(data + "/readme.txt", "not a database");
  auto databases = files_of(data);
  // readme.txt is dropped from the expected map, since no restore below is expected to bring it
  // back.
  databases.erase("readme.txt");
  next_second();  // the incremental backup below leaves them out

  const std::string arc = d / "n.qvs";
  // The options come before the subcommand here, and --notes-dir names the directory holding the
  // databases.
  run_result r = run_master(d.path(), {"--root", root, "--notes-dir", data,
                                       "backup", "Lotus_Notes:/", "-f", arc});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The backup registers a "NOTES " line in the services file under the root it prepares.
  EXPECT_TRUE(contains(read_text(root + "/kdq/services"), "NOTES "));
  r = run_master(d.path(), {"verify", "-f", arc});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> listed =
      lines_of(run_master(d.path(), {"list", "-f", arc}).out);
  for (const char* n : {"Lotus_Notes:/names.nsf", "Lotus_Notes:/mail",
                        "Lotus_Notes:/mail/archive/2024.nsf"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), n), listed.end()) << n;
  // The whole listing must come to exactly 9 lines.
  EXPECT_EQ(listed.size(), 9u) << r.out;
  // A database is chosen by its name as listed.
  r = run_master(d.path(), {"list", "-f", arc, "Lotus_Notes:/mail"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Listing with a name selects that entry and everything below it, so the database under
  // mail/archive appears and names.nsf at the top does not.
  EXPECT_TRUE(contains(r.out, "Lotus_Notes:/mail/archive/2024.nsf\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "names.nsf")) << r.out;
  r = run_master(d.path(), {"--root", root, "restore", "-f", arc, "--to",
                            d / "part", "Lotus_Notes:/mail/archive"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto part = files_of(d / "part");
  // Restoring only "mail/archive" brings back exactly one file, with its path relative to the
  // volume kept.
  ASSERT_EQ(part.size(), 1u) << r.out;
  EXPECT_EQ(part.begin()->first, "mail/archive/2024.nsf");
  EXPECT_EQ(part.begin()->second, databases["mail/archive/2024.nsf"]);

  {
    SCOPED_TRACE("restore --to DIR");
    r = run_master(d.path(),
                   {"--root", root, "restore", "-f", arc, "--to", d / "to"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(files_of(d / "to"), databases);
  }
  {
    SCOPED_TRACE("restore --notes-dir DIR");
    fs::create_directories(d / "back");
    r = run_master(d.path(), {"--root", root, "--notes-dir", d / "back",
                              "restore", "-f", arc});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(files_of(d / "back"), databases);
  }
  {
    // With neither --to nor --notes-dir, the restore exits 1 with a message and puts nothing
    // anywhere.
    SCOPED_TRACE("no place for the databases: refused, not restored");
    r = run_master(d.path(), {"--root", root, "restore", "-f", arc});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out,
                         "Notes databases are restored through a "
                         "redirection"))
        << r.out;
  }
  {
    SCOPED_TRACE("an incremental backup: unchanged databases carry nothing");
    next_second();
    // Rewritten after the wait, user.nsf is newer than the full backup, while 2024.nsf under mail
    // stays as it was.
    write_bytes(data + "/mail/user.nsf", random_bytes(1000, 3));
    const std::string inc = d / "inc.qvs";
    r = run_master(d.path(), {"--root", root, "--notes-dir", data, "backup",
                              "Lotus_Notes:/mail", "-f", inc, "--since", arc});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string v = run_master(d.path(), {"list", "-v", "-f", inc}).out;
    EXPECT_TRUE(contains(v, "Lotus_Notes:/mail/archive/2024.nsf (unchanged)"))
        << v;
    EXPECT_FALSE(contains(v, "Lotus_Notes:/mail/user.nsf (unchanged)")) << v;
    // The incremental archive is restored with --overwrite, and only the changed database is
    // compared, since the unchanged ones carry no data.
    r = run_master(d.path(), {"--root", root, "restore", "-f", inc, "--to",
                              d / "inc", "--overwrite"});
    EXPECT_EQ(read_text(d / "inc/mail/user.nsf"),
              read_text(data + "/mail/user.nsf"));
  }
}

TEST(NotesVolume, DataDirectoryMustExist) {
  temp_dir d;
  const run_result r =
      run_master(d.path(), {"--root", d / "root", "--notes-dir", d / "none",
                            "backup", "Lotus_Notes:/", "-f", d / "a.qvs"});
  // A data directory that does not exist makes the backup exit 2.
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "is not a directory")) << r.err;
}

}  // namespace
}  // namespace qvs::e2e
