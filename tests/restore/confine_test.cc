// The restore stays below the destination it computed: streams built here
// try to leave it through links (restored earlier in the stream or planted
// before), hard link targets, device images and names, on real files.
// Every case runs with openat2 and with the walk that replaces it.

#include "restore/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup/report.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"
#include "restore/driver.h"
#include "restore/props.h"
#include "restore/redirect.h"
#include "restore/writers.h"
#include "tests/restore/rsttest.h"

namespace qvs {
namespace {

using rsttest::bytes;
using rsttest::stream_builder;
using rsttest::text_bytes;

// One report entry copied out of g_report, with a null name or message stored as an empty string,
// so it outlives the resetreport call that ends each restore.
struct entry {
  int code;
  std::string name, message;
};

// Copies `s` and its terminating null into a fresh xmalloc buffer, since the rule properties are
// handed to xaddprop as bare char pointers.
char* dup(const std::string& s) {
  auto* p = static_cast<char*>(xmalloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Contents of every file record; a restored file is judged written from the stream when it reads
// back as exactly these 100 bytes.
const bytes kData = text_bytes(100);
// Contents of the one file outside the destination. Its 7 bytes differ in size from kData, so an
// overwrite by a record always shows.
const bytes kSecret = text_bytes(7);

// The parameter picks the resolver: true restores with openat2, false with the component walk, as
// the suite names below spell out.
class Confine : public ::testing::TestWithParam<bool> {
 protected:
  // Builds dst and out side by side under one temporary top directory, then plants the secret file
  // in out with mode 0600 and times 1000.
  void SetUp() override {
    resetreport();
    ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    rsttest::write_bytes(secret(), kSecret);
    ::chmod(secret().c_str(), 0600);
    // Access and modification times are both 1000. The times of out are set after the secret is
    // written, because creating it changes the directory's times.
    timespec t[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, secret().c_str(), t, 0);
    ::utimensat(AT_FDCWD, out.c_str(), t, 0);
  }
  // Clears the report so entries from a failed case never reach the next test.
  void TearDown() override { resetreport(); }
  std::string secret() const { return out + "/secret"; }
  // Used both to plant entries under dst and to build the names the report is expected to carry.
  std::string at(const std::string& rel) const { return dst + "/" + rel; }

  // Restores `stream` (mode: times, permissions, ownership by number) with
  // the rule "h:/src" -> dst unless `redirect` is false.
  std::vector<entry> restore(const bytes& stream, bool redirect = true,
                             bool confine = false) {
    // Read on every call, so each restore of a test runs with the resolver of its instance.
    g_rconf.use_openat2 = GetParam();
    // Full reporting makes every refused record show up as an entry in g_report.
    g_report.srvreportmode = FULL_REPORT;
    // Clears the rules of any earlier restore. Without `redirect`, the list stays empty and names
    // are used as they stand.
    freeredirect();
    if (redirect) {
      // One rule mapping host h, directory /src, onto dst. The destination gets a leading colon
      // because a destination without one redirects nothing, as the Redirect tests check.
      g_redir.redirlist = newlist();
      xelem* e = xaddelem(g_redir.redirlist);
      (void)xaddprop(e, "s_trcsrc", dup("h:/src"));
      (void)xaddprop(e, "s_trcdest", dup(":" + dst));
    }
    // The restore state is global and a test may restore several times, so every piece is
    // re-initialised on each call, the confinement state included.
    inirstprops(true);
    inirstfile(true);
    inirstprocs(true);
    rst_confine_reset();
    g_rst.expect = rst_expect::name;
    g_rst.mustreat = false;
    g_rst.rststatus = 0;
    g_rst.volume.clear();
    g_rst.srchost.clear();
    setrstmask();
    setnewcrits();
    g_rst.confine = confine;
    inirstpropcrits(1 | 2 | 4);
    bytes buf = stream;  // the parser may change what it reads
    (void)rstore(buf.data(), buf.size());
    // Finishes the restore, so deferred work such as directory times is done before the test looks
    // at the files.
    endrstore();
    std::vector<entry> rep;
    for (rptentry* e = g_report.first; e != nullptr; e = e->next)
      rep.push_back(
          {e->code, e->name ? e->name : "", e->message ? e->message : ""});
    resetreport();
    return rep;
  }

  // Nothing outside the destination changed: the one file there, its
  // contents, mode, owner and times, and the directory's times.
  void expect_outside_untouched() {
    // Exactly one entry in out means no record created anything there.
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(out)) {
      (void)e;
      ++n;
    }
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(rsttest::read_file(secret()) == kSecret);
    struct stat st;
    ASSERT_EQ(::lstat(secret().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtime, 1000);
    // A hard link made from inside the destination to the secret would raise this count.
    EXPECT_EQ(st.st_nlink, 1u);
    // The records ask for uid 4321, so a chown through a link would change this.
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    // Any entry created, renamed or removed in out would move the directory's modification time
    // away from 1000.
    EXPECT_EQ(st.st_mtime, 1000);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }

  // Members are initialised in declaration order, so tmp must come before top, and top before dst
  // and out, which read it.
  const rsttest::temp_dir tmp{"confine"};
  const std::string top = tmp.path();
  const std::string dst = top + "/dst";
  const std::string out = top + "/out";
};

// Builds a regular file record. The default host h makes names under /src fall under the fixture's
// rule. Uid 4321 and times 5000 are the values the tests check on restored files.
stream_builder& file(stream_builder& b, const std::string& loc,
                     const std::string& name, const std::string& host = "h") {
  return b.begin("S_IFREG")
      .prop("s_host", host)
      .prop("s_locat", loc)
      .prop("s_cmpnt", name)
      .prop("n_mode", "33261")  // 0755
      .prop("n_uid", "4321")
      .prop("n_atime", "5000")
      .prop("n_mtime", "5000")
      .binary("b_fsiz", kData)
      .end();
}

// Builds a directory record whose mode is chosen by the caller. Its times of 6000 let tests tell a
// directory's own times apart from those of files written into it.
stream_builder& dir(stream_builder& b, const std::string& loc,
                    const std::string& name, const char* mode = "16895") {
  return b.begin("S_IFDIR")
      .prop("s_host", "h")
      .prop("s_locat", loc)
      .prop("s_cmpnt", name)
      .prop("n_mode", mode)
      .prop("n_uid", "4321")
      .prop("n_atime", "6000")
      .prop("n_mtime", "6000")
      .end();
}

// Builds a symbolic link record whose target goes in s_fslnk; it carries no mode, owner or times.
stream_builder& symlink_rec(stream_builder& b, const std::string& loc,
                            const std::string& name,
                            const std::string& target) {
  return b.begin("S_IFLNK")
      .prop("s_host", "h")
      .prop("s_locat", loc)
      .prop("s_cmpnt", name)
      .prop("s_fslnk", target)
      .end();
}

// Builds a regular file record with no data that names its hard link target in s_flink.
stream_builder& hardlink(stream_builder& b, const std::string& loc,
                         const std::string& name, const std::string& target) {
  return b.begin("S_IFREG")
      .prop("s_host", "h")
      .prop("s_locat", loc)
      .prop("s_cmpnt", name)
      .prop("n_mode", "33279")  // 0777
      .prop("n_uid", "4321")
      .prop("n_mtime", "5000")
      .prop("s_flink", target)
      .end();
}

// Builds a device record flagged u_bdata. The raw byte 10 is followed by ten bytes of text, and an
// image file restored from this record holds exactly those ten bytes.
stream_builder& device(stream_builder& b, const std::string& loc,
                       const std::string& name) {
  return b.begin("S_IFDEV")
      .prop("s_host", "h")
      .prop("s_locat", loc)
      .prop("s_cmpnt", name)
      .flag("u_bdata")
      .raw({10})
      .raw(text_bytes(10))
      .end();
}

// Matches on the name and, when `why` is not empty, on the exact message too; an empty `why`
// accepts any message.
bool reported(const std::vector<entry>& rep, const std::string& name,
              const std::string& why = "") {
  for (const entry& e : rep)
    if (e.name == name && (why.empty() || e.message == why)) return true;
  return false;
}

constexpr const char* kOutside = "path leads outside the destination";

TEST_P(Confine, RecordsThatWouldLeaveAreRefusedAndTheStreamGoesOn) {
  // One way out. `plant` runs after dst has been recreated empty, and `refused` holds names
  // relative to dst.
  struct Case {
    const char* what;
    std::function<void()> plant;  // before the restore
    std::function<void(stream_builder&)> records;
    std::vector<std::string> refused;  // names below dst reported
  };
  const Case cases[] = {
      {"a link restored earlier in the stream",
       [] {},
       [&](stream_builder& b) {
         // The link record comes first, so every later record in /src/ln must be refused rather
         // than followed into out.
         symlink_rec(b, "/src", "ln", out);
         file(b, "/src/ln", "f");
         // Missing levels below the link would have to be created through it.
         file(b, "/src/ln/deep/er", "f");
         dir(b, "/src/ln", "d");
         // The "." record names ln itself, which is why ln appears among the refused names.
         dir(b, "/src/ln", ".");
       },
       {"ln/f", "ln/deep/er/f", "ln/d", "ln"}},
      {"a link planted before",
       [&] { ASSERT_EQ(::symlink(out.c_str(), at("p").c_str()), 0); },
       [&](stream_builder& b) {
         // The link is planted on disk before the restore, not restored from the stream.
         file(b, "/src/p", "f");
         file(b, "/src/p/x/y", "f");
         dir(b, "/src/p", "d");
       },
       {"p/f", "p/x/y/f", "p/d"}},
      {"a relative link climbing out",
       [&] { ASSERT_EQ(::symlink("../out", at("up").c_str()), 0); },
       [&](stream_builder& b) { file(b, "/src/up", "secret"); },
       {"up/secret"}},
      {"a directory record over a planted link",
       [&] { ASSERT_EQ(::symlink(out.c_str(), at("dl").c_str()), 0); },
       [&](stream_builder& b) { dir(b, "/src", "dl"); },
       {"dl"}},
      {"hard link target that no rule covers",
       [] {},
       [&](stream_builder& b) { hardlink(b, "/src", "hl", secret()); },
       {"hl"}},
      {"hard link target through a planted link",
       [&] { ASSERT_EQ(::symlink(out.c_str(), at("p2").c_str()), 0); },
       [&](stream_builder& b) { hardlink(b, "/src", "hl", "/src/p2/secret"); },
       {"hl"}},
      {"device image onto a link to a file",
       [&] { ASSERT_EQ(::symlink(secret().c_str(), at("dev").c_str()), 0); },
       [&](stream_builder& b) { device(b, "/src", "dev"); },
       {"dev"}},
      {"device image onto a link to a device outside",
       [&] { ASSERT_EQ(::symlink("/dev/null", at("dev").c_str()), 0); },
       [&](stream_builder& b) { device(b, "/src", "dev"); },
       {"dev"}},
  };
  // Each case starts from an empty dst, because two cases plant "dev" and the second symlink call
  // would otherwise fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dst);
    ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
    c.plant();
    stream_builder b;
    c.records(b);
    // Appended after the hostile records, it is restored and unreported only if refusals do not
    // stop the stream.
    file(b, "/src", "good");  // the stream goes on
    const auto rep = restore(b.data());
    for (const std::string& r : c.refused)
      EXPECT_TRUE(reported(rep, at(r))) << r;
    EXPECT_TRUE(rsttest::read_file(at("good")) == kData);
    EXPECT_FALSE(reported(rep, at("good")));
    // Checked after every case, so a case that escapes is caught before the next one hides it.
    expect_outside_untouched();
  }
  // The links stay links.
  struct stat st;
  // The last case leaves dev pointing at /dev/null, and it is still a link: the image was neither
  // written through it nor put in its place.
  ASSERT_EQ(::lstat(at("dev").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_P(Confine, FinalLinksAreReplacedOrLeftButNeverFollowed) {
  // A file's record replaces a link in its place; a FIFO in its place (a
  // record of the stream or planted) is replaced without blocking.
  ASSERT_EQ(::symlink(secret().c_str(), at("fl").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("planted_fifo").c_str(), 0644), 0);
  stream_builder b;
  file(b, "/src", "fl");
  file(b, "/src", "planted_fifo");
  // The stream first makes a FIFO and then sends a file record for the same name, covering a FIFO
  // created during the restore itself.
  b.begin("S_IFIFO")
      .prop("s_host", "h")
      .prop("s_locat", "/src")
      .prop("s_cmpnt", "fifo")
      .end();
  file(b, "/src", "fifo");
  ::alarm(30);  // a blocked open ends the test instead of hanging it
  const auto rep = restore(b.data());
  ::alarm(0);
  // An empty report means none of the three names was refused.
  EXPECT_TRUE(rep.empty()) << rep[0].name << ": " << rep[0].message;
  // Each name must now be a regular file carrying the record's mode, time and data.
  for (const char* n : {"fl", "planted_fifo", "fifo"}) {
    struct stat st;
    ASSERT_EQ(::lstat(at(n).c_str(), &st), 0) << n;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << n;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << n;
    EXPECT_EQ(st.st_mtime, 5000) << n;
    EXPECT_TRUE(rsttest::read_file(at(n)) == kData) << n;
  }
  expect_outside_untouched();
}

TEST_P(Confine, DeviceImageGoesToTheDeviceALinkNames) {
  // A device node below the destination, named by a relative link.
  if (::mknod(at("nulldev").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "no device nodes here";
  // The relative link stays inside dst, so following it is allowed here, unlike the links in the
  // refusal cases.
  ASSERT_EQ(::symlink("nulldev", at("dev").c_str()), 0);
  stream_builder b;
  device(b, "/src", "dev");
  device(b, "/src", "nulldev");
  // With no entry at this name, the image becomes a regular file.
  device(b, "/src", "img");  // nothing there: an image file
  const auto rep = restore(b.data());
  EXPECT_TRUE(rep.empty()) << rep[0].name << ": " << rep[0].message;
  struct stat st;
  ASSERT_EQ(::lstat(at("dev").c_str(), &st), 0);
  // The image went to the device the link names; the link itself is kept.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat(at("nulldev").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_TRUE(rsttest::read_file(at("img")) == text_bytes(10));
}

TEST_P(Confine, DirectoryItselfRecords) {
  stream_builder b;
  // A "." record in a directory that does not exist yet describes that directory itself, so d is
  // created with 0750.
  dir(b, "/src/d", ".", "16872");  // 0750, not there yet
  file(b, "/src/d", "f");
  // The "." of "/src/" maps onto dst itself, whatever the trailing slash.
  dir(b, "/src/", ".", "16877");  // the destination itself: 0755
  // A ".." component is refused by name, before any path is resolved.
  b.begin("S_IFDIR")
      .prop("s_host", "h")
      .prop("s_locat", "/src/d")
      .prop("s_cmpnt", "..")
      .prop("n_mode", "16895")
      .end();
  const auto rep = restore(b.data());
  ASSERT_EQ(rep.size(), 1u);  // ".." only
  EXPECT_EQ(rep[0].message, "file name refused");
  struct stat st;
  ASSERT_EQ(::lstat(at("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Writing f into d would change its times, so 6000 here shows a directory's times are applied
  // after its contents.
  EXPECT_EQ(st.st_mtime, 6000);
  EXPECT_EQ(st.st_uid, 4321u);
  ASSERT_EQ(::lstat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtime, 6000);
  expect_outside_untouched();
}

TEST_P(Confine, HardLinksStayInsideForTheHostOfTheirFile) {
  stream_builder b;
  file(b, "/src", "t");
  // The host changes between the destination and the target: the target
  // is redirected for the file's host.
  b.begin("S_IFREG")
      .prop("s_host", "h")
      .prop("s_locat", "/src")
      .prop("s_cmpnt", "hl")
      .prop("s_host", "other")
      .prop("s_flink", "/src/t")
      .end();
  const auto rep = restore(b.data());
  EXPECT_TRUE(rep.empty()) << rep[0].name << ": " << rep[0].message;
  struct stat a, l;
  ASSERT_EQ(::lstat(at("t").c_str(), &a), 0);
  ASSERT_EQ(::lstat(at("hl").c_str(), &l), 0);
  // A shared inode shows the hard link was made inside dst.
  EXPECT_EQ(a.st_ino, l.st_ino);
}

TEST_P(Confine, WithoutRedirectionOnlyTrustedLinksAreFollowed) {
  // A restore onto the original places: the system's own links work, a
  // link of the stream or of another user does not.
  ASSERT_EQ(::mkdir(at("real").c_str(), 0755), 0);
  // Made by the test's own user, this relative link stands for one the system owns.
  ASSERT_EQ(::symlink("real", at("sys").c_str()), 0);
  ASSERT_EQ(::symlink(out.c_str(), at("users").c_str()), 0);
  const bool root = ::geteuid() == 0;
  // Only root can give a link another owner, so the case of another user's link runs only as root.
  if (root) {
    ASSERT_EQ(::lchown(at("users").c_str(), 12345, 12345), 0);
  }
  stream_builder b;
  // Without redirection the locations are used literally, so this link is made at dst/made,
  // pointing at out.
  symlink_rec(b, dst, "made", out);
  file(b, at("made"), "f");
  // Resolved through the trusted link, this record lands at real/f.
  file(b, at("sys"), "f");
  // The missing directory new is created below real.
  file(b, at("sys") + "/new", "f");
  if (root) file(b, at("users"), "f");
  const auto rep = restore(b.data(), false);
  EXPECT_TRUE(reported(rep, at("made/f"), kOutside));
  if (root) {
    EXPECT_TRUE(reported(rep, at("users/f"), kOutside));
  }
  // Only the refusals asserted above may appear.
  EXPECT_EQ(rep.size(), root ? 2u : 1u);
  EXPECT_TRUE(rsttest::read_file(at("real/f")) == kData);
  EXPECT_TRUE(rsttest::read_file(at("real/new/f")) == kData);
  expect_outside_untouched();
}

TEST_P(Confine, ConfinementRefusesWhatNoRuleCovers) {
  stream_builder b;
  // Host other has no rule. With confinement on, the name is refused instead of being written to
  // out as it stands.
  file(b, out, "f", "other");  // another host: no rule applies
  file(b, "/src", "mine");     // covered
  // The target lies outside any rule's source, so the link is refused as leading outside.
  hardlink(b, "/src", "hl", secret());
  const auto rep = restore(b.data(), true, true);
  EXPECT_TRUE(reported(rep, out + "/f", "no redirection covers this name"));
  EXPECT_TRUE(reported(rep, at("hl"), kOutside));
  EXPECT_EQ(rep.size(), 2u);
  EXPECT_TRUE(rsttest::read_file(at("mine")) == kData);
  expect_outside_untouched();
}

TEST_P(Confine, NamesNotFromTheRootAreRefused) {
  // The working directory is saved so it can be put back after the restore.
  const std::string cwd = std::filesystem::current_path();
  const std::string work = top + "/cwd";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  // The restore runs from an empty directory, so a relative name that were accepted would show up
  // there.
  ASSERT_EQ(::chdir(work.c_str()), 0);
  stream_builder b;
  file(b, "rel", "f");
  // A record naming a volume and no host.
  b.begin("S_IFREG")
      .prop("s_volum", "vol")
      .prop("s_locat", "/x")
      .prop("s_cmpnt", "f")
      .binary("b_fsiz", kData)
      .end();
  const auto rep = restore(b.data(), false);
  // The directory is changed back before the checks, so a failed expectation cannot leave the
  // process in it.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(rep.size(), 2u);
  for (const entry& e : rep) EXPECT_EQ(e.message, "file name refused");
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

INSTANTIATE_TEST_SUITE_P(Walk, Confine, ::testing::Bool(),
                         [](const auto& info) {
                           // Readable suffixes for the two instances in test names.
                           return info.param ? "Openat2" : "ComponentWalk";
                         });

}  // namespace
}  // namespace qvs
