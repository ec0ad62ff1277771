// Which records a restore sends from a chain of archives: the planner
// alone, over archives as their reading finds them.

#include "tools/qvsmaster/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvs::master {
namespace {

record_info rec(const std::string& path, bool notes, bool unchanged = false) {
  record_info r;
  r.path = path;
  r.regular = true;
  r.complete = true;
  r.notes = notes;
  r.unchanged = unchanged;
  return r;
}

archive_scan scan(long long started, long long since,
                  std::vector<record_info> records,
                  std::vector<std::string> files = {},
                  std::vector<std::string> kept = {},
                  std::vector<std::string> trees = {}) {
  archive_scan s;
  s.path = "a" + std::to_string(started) + ".qvs";
  s.header["started"] = std::to_string(started);
  s.header["since"] = since < 0 ? "" : std::to_string(since);
  s.records = std::move(records);
  s.names.files = {files.begin(), files.end()};
  s.names.kept = {kept.begin(), kept.end()};
  s.names.trees = {trees.begin(), trees.end()};
  s.names_listed =
      static_cast<long long>(files.size() + kept.size() + trees.size());
  return s;
}

// The records chosen, as "archive:ordinal".
std::vector<std::string> chosen(const restore_plan& p) {
  std::vector<std::string> out;
  for (std::size_t a = 0; a < p.take.size(); ++a)
    for (std::size_t k = 0; k < p.take[a].size(); ++k)
      if (p.take[a][k] != 0)
        out.push_back(std::to_string(a) + ":" + std::to_string(k));
  return out;
}

// A Notes database and a file can share a path; the names notes tell them
// apart by the volume.  Each chain: a full backup (archive 0) holding the
// Notes database "/d/a.nsf" (record 0) and the file "/d/a.nsf" (record 1),
// then an incremental one (archive 1).
TEST(RestorePlan, NotesDatabasesAreNeverTakenForFilesOfTheSamePath) {
  const std::string db = "Lotus_Notes:/d/a.nsf";
  struct Case {
    const char* what;
    archive_scan newest;
    std::vector<std::string> want;
    std::size_t deleted;  // names of the full backup gone since
    std::size_t lost;
  };
  const Case cases[] = {
      {"both changed: both from the newest",
       scan(200, 100, {rec("/d/a.nsf", true), rec("/d/a.nsf", false)},
            {db, "/d/a.nsf"}),
       {"1:0", "1:1"},
       0,
       0},
      {"the database failed at the newest backup: the older one stands",
       scan(200, 100, {rec("/d/a.nsf", false)}, {"/d/a.nsf"}, {db}),
       {"0:0", "1:0"},
       0,
       0},
      {"the database's folder was not listed: the older one stands",
       scan(200, 100, {rec("/d/a.nsf", false)}, {"/d/a.nsf"}, {},
            {"Lotus_Notes:/d"}),
       {"0:0", "1:0"},
       0,
       0},
      {"the whole volume was not listed",
       scan(200, 100, {}, {}, {}, {"Lotus_Notes:/"}),
       {"0:0"},
       1,
       0},
      {"the file was deleted, the database is unchanged",
       scan(200, 100, {rec("/d/a.nsf", true, true)}, {db}),
       {"0:0"},
       1,
       0},
      {"the database was deleted, the file is unchanged",
       scan(200, 100, {rec("/d/a.nsf", false, true)}, {"/d/a.nsf"}),
       {"0:1"},
       1,
       0},
      {"an archive whose names note lacks volumes",
       scan(200, 100, {rec("/d/a.nsf", true, true)}, {"/d/a.nsf"}),
       {"0:0"},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    archive_scan full =
        scan(100, -1, {rec("/d/a.nsf", true), rec("/d/a.nsf", false)},
             {db, "/d/a.nsf"});
    name_selection all;
    std::string err;
    ASSERT_TRUE(all.set({}, {}, {}, false, &err)) << err;
    restore_plan p;
    ASSERT_TRUE(plan_restore({full, c.newest}, all, &p, &err)) << err;
    EXPECT_EQ(chosen(p), c.want);
    EXPECT_EQ(p.deleted, c.deleted);
    EXPECT_EQ(p.lost.size(), c.lost);
    EXPECT_TRUE(p.no_contents.empty());
  }
}

}  // namespace
}  // namespace qvs::master
