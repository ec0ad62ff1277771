// Access control lists: the list layer on real files, and lists carried
// from backup to restore through the agent, compared with getfacl.

#include "restore/acl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/restore/rsttest.h"

namespace qvs::rsttest {
namespace {

// Collects the whole standard output of a shell command through popen. It returns an empty string
// when popen fails. Standard error comes through only when the command itself redirects it.
std::string run(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
    out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

std::string facl(const std::string& path) {
  // The path is single-quoted for the shell, and 2>&1 puts any getfacl error text into the
  // compared output. Callers compare from the first newline on, so the first line of each output
  // is left out.
  return run("getfacl --omit-header --absolute-names '" + path + "' 2>&1");
}

// A tree whose entries carry lists, and one that only mirrors its mode.
struct acl_tree {
  temp_dir dir{"aclsrc"};
  std::string root = dir.path();
  std::string at(const std::string& rel) const { return root + "/" + rel; }
  // The setfacl calls are joined with &&, so the output is "ok\n" only when all of them succeed.
  // Whether the chown to 12345:12346 succeeds is not checked.
  bool build() {
    write_bytes(at("named"), text_bytes(100));
    write_bytes(at("plain"), text_bytes(100));
    ::mkdir(at("dir").c_str(), 0755);
    // "inner" is written before "dir" gets its default list, so it inherits nothing; the round
    // trip expects no list on it.
    write_bytes(at("dir/inner"), text_bytes(10));
    ::mkdir(at("defonly").c_str(), 0755);
    ::mkdir(at("closed").c_str(), 0700);
    write_bytes(at("closed/theirs"), text_bytes(10));
    (void)::chown(at("closed/theirs").c_str(), 12345, 12346);
    return run("setfacl -m u:12345:rw,g:12346:r,m::rw '" + at("named") +
               "' && setfacl -m "
               "u:12345:rwx,d:u:12345:rx,d:g:12346:rwx,d:m::rwx '" +
               at("dir") + "' && setfacl -m u:12347:r '" + at("closed/theirs") +
               "' && setfacl -d -m u:12345:rx '" + at("defonly") +
               "' && echo ok") == "ok\n";
  }
};

TEST(AclLayer, EntriesOfRealFiles) {
  acl_tree t;
  ASSERT_TRUE(t.build());
  struct Case {
    const char* rel;
    int count;
  };
  // "named" has six entries: the owner, user 12345, the owning group, group 12346, the mask and
  // other. "dir" has five access entries plus six default ones.
  const Case cases[] = {{"plain", 4}, {"named", 6}, {"dir", 5 + 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    // GETACLCNT reports the entry count alone. GETACL fills the buffer when given exactly that
    // count, and returns -1 when the buffer is one entry short.
    EXPECT_EQ(acl(t.at(c.rel).c_str(), GETACLCNT, 0, nullptr), c.count);
    std::vector<aclent_t> e(static_cast<std::size_t>(c.count));
    ASSERT_EQ(acl(t.at(c.rel).c_str(), GETACL, c.count, e.data()), c.count);
    // Every file here was created by this process, so the owner entry names the effective user.
    EXPECT_EQ(get_acl_owner(e.data(), c.count), static_cast<int>(::geteuid()));
    EXPECT_EQ(acl(t.at(c.rel).c_str(), GETACL, c.count - 1, e.data()), -1);
    // Set back unchanged on a fresh file of the same kind.
    const std::string copy = t.at(std::string(c.rel) + ".copy");
    if (std::string(c.rel) == "dir")
      ::mkdir(copy.c_str(), 0700);
    else
      write_bytes(copy, {});
    ASSERT_EQ(acl(copy.c_str(), SETACL, c.count, e.data()), 0);
    std::string a = facl(t.at(c.rel)), b = facl(copy);
    EXPECT_EQ(a.substr(a.find('\n')), b.substr(b.find('\n')));
  }
  // The wire form of one entry.
  std::uint8_t w[12];
  // An entry packs into 12 bytes as three big-endian 32-bit words: the type (0x1002), the id
  // (0x3039 = 12345) and the permissions (5).
  aclent_pack(aclent_t{USER | ACL_DEFAULT, 12345, 5}, w);
  const std::array<std::uint8_t, 12> want = {0,    0,    0x10, 0x02, 0, 0,
                                             0x30, 0x39, 0,    5,    0, 0};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), w));
  const aclent_t back = aclent_unpack(w);
  EXPECT_EQ(back.a_type, USER | ACL_DEFAULT);
  EXPECT_EQ(back.a_id, 12345);
  EXPECT_EQ(back.a_perm, 5);
  // Lists the system refuses.
  aclent_t bad[] = {{USER_OBJ, 0, 6}, {0x40, 0, 4}, {OTHER_OBJ, 0, 4}};
  errno = 0;
  EXPECT_EQ(acl(t.at("plain").c_str(), SETACL, 3, bad), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(AclRoundTrip, ListsTravelUnlessSwitchedOff) {
  acl_tree t;
  ASSERT_TRUE(t.build());
  struct Case {
    const char* what;
    const char* pref;  // SOLARIS_BACKUP_ACL_INFO, or null
    bool carried;
  };
  // Only the values "NON" and "0" switch the lists off; an absent preference and "1" both carry
  // them.
  const Case cases[] = {
      {"absent", nullptr, true},
      {"1", "1", true},
      {"NON", "NON", false},
      {"0", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> prefs;
    if (c.pref != nullptr) prefs["SOLARIS_BACKUP_ACL_INFO"] = c.pref;
    install_root root(prefs);
    agent a;
    ASSERT_TRUE(a.start(root));
    bytes stream;
    ASSERT_TRUE(a.backup_tree(t.root, {}, stream));
    std::vector<record> recs;
    ASSERT_TRUE(split_records(stream, recs));
    std::map<std::string, bool> has;
    for (const record& r : recs) {
      // Records are keyed by their component name, and "plain" and "inner" carry no b_solacl item
      // because they have no extended list.
      has[r.get("s_cmpnt")] = r.has("b_solacl");
      // The list follows the mode.
      for (std::size_t i = 0; i < r.items.size(); ++i)
        if (r.items[i].name == "b_solacl") {
          // The list item comes right after n_mode, and its size is a whole number of 12-byte
          // entries.
          EXPECT_EQ(r.items[i - 1].name, "n_mode");
          EXPECT_EQ(r.items[i].raw.size() % 12, 0u);
        }
    }
    EXPECT_FALSE(has["plain"]);
    EXPECT_FALSE(has["inner"]);
    EXPECT_EQ(has["named"], c.carried);
    EXPECT_EQ(has["dir"], c.carried);
    // A directory whose only list is the default one.
    EXPECT_EQ(has["defonly"], c.carried);
    EXPECT_EQ(has["theirs"], c.carried);

    const temp_dir to_dir("acldst");
    const std::string to = to_dir.path();
    recs.clear();
    ASSERT_TRUE(split_records(stream, recs));
    // The redirect maps the source host's root to the destination directory, so each file is
    // restored at `to` plus its original absolute path.
    ASSERT_TRUE(a.setredirect({{recs[0].get("s_host") + ":/", "x:" + to}}));
    ASSERT_TRUE(a.restore({}, stream));
    std::vector<agent::report_entry> rep;
    ASSERT_TRUE(a.report(rep));
    // Any report entry at all counts as a failure of the round trip.
    for (const auto& e : rep)
      ADD_FAILURE() << e.code << " " << e.name << " " << e.message;
    EXPECT_EQ(a.finish(), 0);
    if (c.carried) {
      // "closed/theirs" belongs to a user who cannot reach it through its
      // 0700 parent: the agent sets it with its own identity.
      for (const char* rel : {"named", "plain", "dir", "dir/inner", "defonly",
                              "closed", "closed/theirs"}) {
        SCOPED_TRACE(rel);
        const std::string src = t.at(rel);
        std::string a1 = facl(src), b1 = facl(to + src);
        EXPECT_EQ(a1.substr(a1.find('\n')), b1.substr(b1.find('\n')));
      }
    } else {
      // With lists switched off, the named-user entry must not reach the restored copy.
      EXPECT_EQ(facl(to + t.at("named")).find("user:12345"), std::string::npos);
    }
  }
}

TEST(AclRestore, ListsThatCannotBeSetAreReported) {
  install_root root;
  agent a;
  ASSERT_TRUE(a.start(root));
  const temp_dir dst("acldst");
  const std::string dir = dst.path();
  // Packs the entries back to back, 12 bytes each, as the b_solacl item carries them.
  auto entries = [](std::vector<aclent_t> v) {
    bytes b(v.size() * 12);
    for (std::size_t i = 0; i < v.size(); ++i)
      aclent_pack(v[i], b.data() + 12 * i);
    return b;
  };
  const int me = static_cast<int>(::geteuid());
  struct Case {
    const char* what;
    bytes list;
    std::string message;
  };
  const Case cases[] = {
      {"named user without mask",
       entries({{USER_OBJ, me, 6},
                {USER, 12345, 6},
                {GROUP_OBJ, 0, 4},
                {OTHER_OBJ, 0, 4}}),
       "Error setting acl: Invalid argument"},
      {"unknown type",
       entries({{USER_OBJ, me, 6},
                {0x40, 0, 6},
                {GROUP_OBJ, 0, 4},
                {CLASS_OBJ, 0, 4},
                {OTHER_OBJ, 0, 4}}),
       "Error setting acl: Invalid argument"},
      {"no owner entry",
       entries({{GROUP_OBJ, 0, 4}, {CLASS_OBJ, 0, 4}, {OTHER_OBJ, 0, 4}}),
       "Error setting acl: no owner entry"},
      {"not a multiple of 12", bytes(13, 0),
       "Error setting acl: bad access control list"},
      {"more than 1024 entries", bytes(1025 * 12, 0),
       "Error setting acl: bad access control list"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case restores under its own name, so the report holds only that case's single entry.
    const std::string name = "f" + std::to_string(n++);
    stream_builder b;
    b.begin("S_IFREG")
        .prop("s_locat", dir)
        .prop("s_cmpnt", name)
        .prop("n_mode", "33188")
        .binary("b_solacl", c.list)
        .prop("n_mtime", "1100000000")
        .binary("b_fsiz", text_bytes(40))
        .end();
    ASSERT_TRUE(a.restore({}, b.data()));
    std::vector<agent::report_entry> rep;
    ASSERT_TRUE(a.report(rep));
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_EQ(rep[0].code, 0x39);
    EXPECT_EQ(rep[0].name, dir + "/" + name);
    EXPECT_EQ(rep[0].message, c.message);
    // The rest of the file is restored.
    EXPECT_TRUE(read_file(dir + "/" + name) == text_bytes(40));
    struct stat st;
    ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1100000000);
    // n_mode 33188 is octal 0100644, a regular file with mode 0644. A list that cannot be set
    // leaves the mode, mtime and contents restored.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  EXPECT_EQ(a.finish(), 0);
}

}  // namespace
}  // namespace qvs::rsttest
