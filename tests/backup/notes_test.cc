// FILEINFO and LISTDIR of the volume "Lotus_Notes:": the real agent, with
// the stand-in helper qvsnotes (or a helper that fails) registered as the
// service NOTES, and a test master that decodes every record on its own.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/backup/bksession.h"

namespace qvs::bktest {
namespace {

namespace fs = std::filesystem;

// Path of the helper binary registered as NOTES in the first test; QVS_BIN_DIR is a macro that
// must name the directory holding qvsnotes.
const std::string standin = std::string(QVS_BIN_DIR) + "/qvsnotes";

// Request for a listing of directory `dir` on the notes volume at detail level 3, the level at
// which regular entries also carry their contents. The `extra` pairs are appended after the fixed
// three, so a caller can add a property such as n_mtgt without repeating them.
props notes_dir(const std::string& dir, const props& extra = {}) {
  props p = {{"s_volum", "Lotus_Notes:"}, {"s_flloc", dir}, {"n_det", "3"}};
  p.insert(p.end(), extra.begin(), extra.end());
  return p;
}

// Request for FILEINFO of one entry: `loc` is the directory and `cmp` the name within it. The pair
// ("/", "/") asks for the volume root itself.
props notes_file(const std::string& loc, const std::string& cmp) {
  return {{"s_volum", "Lotus_Notes:"},
          {"s_locat", loc},
          {"s_cmpnt", cmp},
          {"n_det", "3"}};
}

// The regular files under `dir`.
std::vector<std::string> files_under(const std::string& dir) {
  // The recursive iterator throws if `dir` does not exist, so callers pass a directory that is
  // already there. Here it is used to show that no staged copy is left behind.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().string());
  return out;
}

// Zombies among the children of `pid`.
int zombies_of(pid_t pid) {
  // Reads every /proc/<n>/stat; entries that are not processes have no stat file, fail getline and
  // are skipped.
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // The command name sits in parentheses and may itself contain spaces or ')', so the fields are
    // taken after the last ')'. close + 2 skips it and the following space, so "123 (sh) Z 45 ..."
    // yields state 'Z' and ppid 45.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    // A child in state Z has exited and not been waited for, so any count above zero means the
    // agent left a helper unreaped.
    if (ppid == pid && state == 'Z') ++n;
  }
  return n;
}

// Members are initialised in declaration order, so `dir` exists before mkdir is called on it.
// `data` is the helper's database directory and `tmp` is the agent's TMPDIR.
struct notes_setup {
  testpeer::temp_dir dir{"nsf"};
  std::string data = dir.mkdir("data");
  std::string tmp = dir.mkdir("tmp");
};

TEST(NotesBackup, DatabasesThroughTheOrdinaryBackupPath) {
  notes_setup n;
  fs::create_directories(n.data + "/mail");
  // Seed 7 makes the random bytes repeatable. user.nsf is placed one level down so that it shows
  // up only in the /mail listing.
  const bytes user = random_bytes(300000, 7), names = text_bytes(50000);
  write_bytes(n.data + "/mail/user.nsf", user);
  write_bytes(n.data + "/names.nsf", names);
  write_bytes(n.data + "/empty.nsf", {});
  write_bytes(n.data + "/readme.txt", text_bytes(10));
  // TMPDIR points at n.tmp so that files_under and the final check can see the copies staged
  // there.
  session s({}, {{"TMPDIR", n.tmp}});
  ASSERT_TRUE(s.started);
  // The services line gives the service name, the program, its argv[0] name and then the data
  // directory. The next test's script reads that directory as its first argument, $1.
  s.root.kdq_file("services",
                  "NOTES " + standin + " qvsnotes " + n.data + "\n");

  std::vector<record> recs;
  {
    SCOPED_TRACE("FILEINFO of the root");
    ASSERT_TRUE(s.list("FILEINFO", notes_file("/", "/"), recs));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].get("s_abxvz_ftype"), "S_IFDIR");
    EXPECT_EQ(recs[0].get("s_volum"), "Lotus_Notes:");
    // A plain FILEINFO carries no unchanged mark; that mark comes only with NEWLISTDIR and a time.
    EXPECT_FALSE(recs[0].has("u_unch"));
  }
  {
    SCOPED_TRACE("LISTDIR of the root");
    ASSERT_TRUE(s.list("LISTDIR", notes_dir("/"), recs));
    auto m = by_name(recs);
    // The three entries are mail, names.nsf and empty.nsf; readme.txt is not listed.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.count("readme.txt"), 0u);
    EXPECT_EQ(m["mail"]->get("s_abxvz_ftype"), "S_IFDIR");
    // Directories are described without any content blocks.
    EXPECT_TRUE(m["mail"]->blocks.empty());
    for (const char* db : {"names.nsf", "empty.nsf"}) {
      SCOPED_TRACE(db);
      const record& r = *m[db];
      EXPECT_EQ(r.get("s_abxvz_ftype"), "S_IFREG");
      EXPECT_EQ(r.get("s_volum"), "Lotus_Notes:");
      EXPECT_EQ(r.get("s_locat"), "/");
      EXPECT_EQ(r.content_error, "");
      // The test master rebuilds the content from the blocks and compares it byte for byte with
      // the file on disk. For empty.nsf both are empty.
      EXPECT_EQ(r.content, read_file(n.data + "/" + db));
      EXPECT_FALSE(r.has("u_ftrnc"));
    }
    // n_fsize is the size of the sent content: 50000 for names.nsf.
    EXPECT_EQ(m["names.nsf"]->get("n_fsize"), std::to_string(names.size()));
    // The check runs as soon as LISTDIR returns, so every copy staged for the listing must already
    // be deleted by then.
    EXPECT_EQ(files_under(n.tmp), std::vector<std::string>{})
        << "each copy is removed once sent";
  }
  {
    SCOPED_TRACE("a subdirectory, and one database alone");
    ASSERT_TRUE(s.list("LISTDIR", notes_dir("/mail"), recs));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].get("s_locat"), "/mail");
    EXPECT_EQ(recs[0].content, user);
    // The same bytes come through FILEINFO. Its staged copy may still exist at this point, which
    // is why n.tmp is checked only after finish.
    ASSERT_TRUE(s.list("FILEINFO", notes_file("/mail", "user.nsf"), recs));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].content, user);
    // FILEINFO ends its answer before it closes the database: its copy
    // goes a moment later (checked at the end).
  }
  {
    SCOPED_TRACE("unchanged since the time given");
    // One hour ahead of now: every database was written before that time, so names.nsf must come
    // back marked as unchanged.
    const props since = {{"n_mtgt", std::to_string(time(nullptr) + 3600)}};
    ASSERT_TRUE(s.list("NEWLISTDIR", notes_dir("/", since), recs));
    auto m = by_name(recs);
    ASSERT_EQ(m.size(), 3u);
    // The directory gets no mark, even though it is older than the given time.
    EXPECT_FALSE(m["mail"]->has("u_unch"));
    EXPECT_TRUE(m["names.nsf"]->has("u_unch"));
    // An unchanged database has no blocks and is sent with n_fsize 0, although the file holds
    // 50000 bytes.
    EXPECT_TRUE(m["names.nsf"]->blocks.empty());
    EXPECT_EQ(m["names.nsf"]->get("s_abxvz_ftype"), "S_IFREG");
    EXPECT_EQ(m["names.nsf"]->get("n_fsize"), "0");
  }
  std::vector<session::report_entry> rep;
  // None of the steps above may have left a report entry.
  ASSERT_TRUE(s.report(rep));
  EXPECT_TRUE(rep.empty());
  EXPECT_EQ(s.a.finish(), 0);
  // This is checked after finish because FILEINFO's copy outlives its answer.
  EXPECT_TRUE(fs::is_empty(n.tmp)) << "the helper ended and cleaned up";
}

// A helper that dies while it copies one database, and while it lists one
// directory: both are reported, the rest is backed up by a new helper, and
// no dead helper is left unreaped.
TEST(NotesBackup, HelperFailuresAreReportedAndTheBackupGoesOn) {
  notes_setup n;
  write_bytes(n.data + "/b.nsf", text_bytes(20000));
  // The script greets with <OK> and then answers each <CMD> line. LIST of a name ending in
  // "broken" starts a list and exits with status 3; a name ending in "refused" gets <ERROR>. Any
  // other name gets five elements, of which only a.nsf and b.nsf are plain names. BACKUP of a.nsf
  // acknowledges and exits with status 4. Any other BACKUP copies b.nsf to copy.tmp and returns
  // its path in <ARG>; </BACKUP> then deletes that file.
  const std::string helper = n.dir.write(
      "helper.sh",
      "#!/bin/sh\n"
      "D=\"$1\"\n"
      "echo '<OK>'\n"
      "while IFS= read -r line; do\n"
      "  case \"$line\" in\n"
      "  '<CMD><LIST>') echo '<OK>'; IFS= read -r arg\n"
      "    case \"$arg\" in\n"
      "    *broken) printf '%s\\n' '<LIST>' '<ELEM>'; exit 3 ;;\n"
      "    *refused) echo '<ERROR>no such directory' ;;\n"
      "    *) printf '%s\\n' '<LIST>'"
      " '<ELEM>' '<EPROP>NOM' '<EVAL>a.nsf' '</ELEM>'"
      " '<ELEM>' '<EPROP>NOM' '<EVAL>b.nsf' '</ELEM>'"
      " '<ELEM>' '<EPROP>NOM' '<EVAL>..' '</ELEM>'"
      " '<ELEM>' '<EPROP>NOM' '<EVAL>../../etc' '</ELEM>'"
      " '<ELEM>' '<EPROP>TYPE' '<EVAL>no name' '</ELEM>'"
      " '</LIST>' ;;\n"
      "    esac ;;\n"
      "  '<CMD><BACKUP>') echo '<OK>'; IFS= read -r name\n"
      "    case \"$name\" in *a.nsf) echo '<OK>'; exit 4 ;; esac\n"
      "    echo '<OK>'; IFS= read -r since\n"
      "    cp \"$D/b.nsf\" \"$D/copy.tmp\"; echo \"<ARG>$D/copy.tmp\" ;;\n"
      "  '<CMD></BACKUP>') rm -f \"$D/copy.tmp\"; echo '<OK>' ;;\n"
      "  '<CMD><END>') exit 0 ;;\n"
      "  esac\n"
      "done\n");
  ::chmod(helper.c_str(), 0755);
  session s({}, {{"NOTES_TIMEOUT", "5"}});
  ASSERT_TRUE(s.started);
  s.root.kdq_file("services", "NOTES " + helper + " helper " + n.data + "\n");

  std::vector<record> recs;
  ASSERT_TRUE(s.list("LISTDIR", notes_dir("/"), recs));
  auto m = by_name(recs);
  ASSERT_EQ(m.size(), 1u) << "only b.nsf: a.nsf failed, odd names are not "
                             "entries";
  EXPECT_EQ(m["b.nsf"]->content, read_file(n.data + "/b.nsf"));
  // copy.tmp is gone, which shows the agent sent </BACKUP> once b.nsf's content had been sent.
  EXPECT_FALSE(fs::exists(n.data + "/copy.tmp"));
  // The helper that exited with status 4 while copying a.nsf has been waited for.
  EXPECT_EQ(zombies_of(s.a.pid()), 0);

  // /broken fails because the helper exits in the middle of its list; /refused fails because the
  // helper answers <ERROR>. In both cases the helper's exit must be reaped.
  for (const char* dir : {"/broken", "/refused"}) {
    SCOPED_TRACE(dir);
    ASSERT_TRUE(s.list("LISTDIR", notes_dir(dir), recs));
    EXPECT_TRUE(recs.empty()) << "listed as an empty directory";
    EXPECT_EQ(zombies_of(s.a.pid()), 0);
  }

  std::vector<session::report_entry> rep;
  ASSERT_TRUE(s.report(rep));
  // Report names are the volume name followed by the path.
  std::set<std::string> reported;
  for (const auto& e : rep) reported.insert(e.name);
  EXPECT_EQ(reported,
            (std::set<std::string>{"Lotus_Notes:/a.nsf", "Lotus_Notes:/broken",
                                   "Lotus_Notes:/refused"}));
  for (const auto& e : rep) {
    if (e.name == "Lotus_Notes:/a.nsf") {
      // Code 22 is the same code that NoHelperRegistered expects when no helper can be started.
      EXPECT_EQ(e.code, 22);
      EXPECT_EQ(e.message, "No answer from the Lotus Notes agent");
    }
  }
  EXPECT_EQ(s.a.finish(), 0);
}

// NOTES_TIMEOUT from the preference file: a helper that never greets costs
// the seconds set there, not a minute and a half.  Only its three pipes
// reach it.  (Five seconds leave a loaded machine, just after a build, time
// to see the helper before the agent gives up on it.)
TEST(NotesBackup, HelperThatNeverGreets) {
  notes_setup n;
  // The script writes its PID and then execs sleep, so that same PID runs sleep and never answers.
  const std::string pidfile = n.dir.sub("pid");
  const std::string helper = n.dir.write(
      "helper.sh", "#!/bin/sh\necho $$ > '" + pidfile + "'\nexec sleep 60\n");
  ::chmod(helper.c_str(), 0755);
  // Here the map is the first constructor argument, which the comment above calls the preference
  // file.
  session s(std::map<std::string, std::string>{{"NOTES_TIMEOUT", "5"}});
  ASSERT_TRUE(s.started);
  s.root.kdq_file("services", "NOTES " + helper + " helper\n");
  std::set<std::string> open;
  // This runs beside the blocking list call, because the helper exists only while the agent waits
  // for it.
  std::thread look([&] {
    // Once the script became sleep, its descriptors are what it was given.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 2 ms for up to 5 seconds and stops at the first complete read of the descriptor
    // directory.
    while (open.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::ifstream p(pidfile);
      std::string pid;
      if (!(p >> pid)) continue;
      std::ifstream c("/proc/" + pid + "/comm");
      std::string comm;
      // Until comm reads "sleep", the shell may still hold the script open, so its descriptors
      // would not be only the ones it inherited.
      if (!(c >> comm) || comm != "sleep") continue;
      // Killed meanwhile, the helper's entries go: no throw, look again.
      std::error_code ec;
      std::set<std::string> now;
      // The error_code overloads end the loop on a vanished directory instead of throwing.
      for (fs::directory_iterator it("/proc/" + pid + "/fd", ec), end;
           !ec && it != end; it.increment(ec))
        now.insert(it->path().filename().string());
      // Only a complete read is kept; a partial read is dropped and polling goes on.
      if (!ec) open = std::move(now);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<record> recs;
  ASSERT_TRUE(s.list("LISTDIR", notes_dir("/"), recs));
  look.join();
  EXPECT_TRUE(recs.empty());
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  // At least 4.9 s shows the agent waited for about the 5 s that were set; under 20 s shows it did
  // not use a longer default.
  EXPECT_GE(secs, 4.9);
  EXPECT_LT(secs, 20.0);
  EXPECT_EQ(zombies_of(s.a.pid()), 0);
  EXPECT_EQ(open, (std::set<std::string>{"0", "1", "2"}));
  std::vector<session::report_entry> rep;
  ASSERT_TRUE(s.report(rep));
  // The single entry is the failed listing of the root.
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0].name, "Lotus_Notes:/");
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(NotesBackup, NoHelperRegistered) {
  // No services file is written, so NOTES has no helper to start.
  session s;
  ASSERT_TRUE(s.started);
  std::vector<record> recs;
  // LISTDIR still answers, with no entries; the failure goes to the report instead.
  ASSERT_TRUE(s.list("LISTDIR", notes_dir("/"), recs));
  EXPECT_TRUE(recs.empty());
  // FILEINFO, by contrast, is refused outright.
  const packet p = s.refused("FILEINFO", notes_file("/", "x.nsf"));
  EXPECT_EQ(p.code, NR_NOTOK_);
  EXPECT_EQ(p.param, 22);
  ASSERT_FALSE(p.args().empty());
  EXPECT_EQ(p.args()[0], "Can't start Lotus Notes agent");
  std::vector<session::report_entry> rep;
  ASSERT_TRUE(s.report(rep));
  // The two entries are the failed root listing and x.nsf.
  ASSERT_EQ(rep.size(), 2u);
  bool found = false;
  for (const auto& e : rep)
    if (e.name == "Lotus_Notes:/x.nsf") {
      found = true;
      EXPECT_EQ(e.message, "Can't start Lotus Notes agent");
    }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qvs::bktest
