// Backup then restore through the real agent: a tree of every kind of
// entry is backed up with FILEINFO and LISTDIR, its stream sent back with
// RESTORE under a redirection, and the restored tree compared with the
// original in contents, types, modes, owners, times and links.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/restore/rsttest.h"

namespace qvs::rsttest {
namespace {

// The tree every round trip starts from.
struct tree {
  // The source tree lives in a temporary directory that is removed with the tree.
  temp_dir dir{"src"};
  std::string root = dir.path();
  std::string at(const std::string& rel) const { return root + "/" + rel; }
  // chmod after writing makes the mode exact whatever the umask.
  void file(const std::string& rel, const bytes& b, mode_t mode = 0644) {
    write_bytes(at(rel), b);
    ::chmod(at(rel).c_str(), mode);
  }
  // One entry of each kind the restore must rebuild: plain, empty, oddly named, sparse, setgid,
  // links, a FIFO, a device and a foreign owner.
  void build() {
    file("text.txt", text_bytes(20000));
    file("random.bin", random_bytes(150000, 1), 0600);
    file("large.txt", text_bytes(700000), 0755);
    file("empty", {});
    file("odd name\nwith newline and spaces ", text_bytes(99));
    // 4096 bytes at 1 MiB in a 3 MiB file leave holes on both sides of the data, which the hole
    // check in compare_entry relies on.
    const int fd = ::open(at("sparse").c_str(), O_CREAT | O_WRONLY, 0640);
    const bytes data = random_bytes(4096, 2);
    (void)::pwrite(fd, data.data(), data.size(), 1 << 20);
    (void)::ftruncate(fd, 3 << 20);
    ::close(fd);
    ::mkdir(at("sub").c_str(), 0750);
    ::mkdir(at("sub/deeper").c_str(), 0700);
    file("sub/deeper/inner.txt", text_bytes(300));
    file("sub/setgid", text_bytes(10), 02755);
    (void)::symlink("text.txt", at("link").c_str());
    (void)::symlink("/nonexistent/target", at("sub/dangling").c_str());
    file("hard1", text_bytes(5000));
    (void)::link(at("hard1").c_str(), at("sub/hard2").c_str());
    (void)::mkfifo(at("fifo").c_str(), 0620);
    (void)::mknod(at("chardev").c_str(), S_IFCHR | 0600, makedev(1, 3));
    file("owned", text_bytes(10));
    (void)::chown(at("owned").c_str(), 12345, 12346);
    // Times in the past, directories last (their entries change them).
    for (const char* rel :
         {"text.txt", "random.bin", "sub/deeper/inner.txt", "fifo", "owned",
          "sparse", "link", "sub/dangling", "sub/deeper", "sub"}) {
      // Access time 1000000000 and modification time 1100000000. AT_SYMLINK_NOFOLLOW sets the
      // times of the links themselves, which compare_entry checks.
      timespec ts[2] = {{1000000000, 0}, {1100000000, 0}};
      (void)::utimensat(AT_FDCWD, at(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
  }
};

// Returns the host of the first record, or an empty string when the stream cannot be split or has
// no records; the rule source is built from it.
std::string host_of(const bytes& stream) {
  std::vector<record> recs;
  if (!split_records(stream, recs) || recs.empty()) return "";
  return recs[0].get("s_host");
}

// Compares the entry `rel` of `a` with its copy in `b`.
void compare_entry(const std::string& a, const std::string& b,
                   std::map<ino_t, ino_t>& inodes) {
  SCOPED_TRACE(a);
  struct stat sa, sb;
  ASSERT_EQ(::lstat(a.c_str(), &sa), 0);
  ASSERT_EQ(::lstat(b.c_str(), &sb), 0) << "missing " << b;
  EXPECT_EQ(sa.st_mode & S_IFMT, sb.st_mode & S_IFMT);
  EXPECT_EQ(sa.st_uid, sb.st_uid);
  EXPECT_EQ(sa.st_gid, sb.st_gid);
  // For links, only the target text, its length and the link's own time are compared, not the
  // mode.
  if (S_ISLNK(sa.st_mode)) {
    char ta[1024] = {}, tb[1024] = {};
    EXPECT_EQ(::readlink(a.c_str(), ta, sizeof ta - 1),
              ::readlink(b.c_str(), tb, sizeof tb - 1));
    EXPECT_STREQ(ta, tb);
    EXPECT_EQ(sa.st_mtime, sb.st_mtime);
    return;
  }
  EXPECT_EQ(sa.st_mode & 07777, sb.st_mode & 07777);
  EXPECT_EQ(sa.st_mtime, sb.st_mtime);
  if (S_ISCHR(sa.st_mode) || S_ISBLK(sa.st_mode)) {
    EXPECT_EQ(sa.st_rdev, sb.st_rdev);
  }
  if (S_ISREG(sa.st_mode)) {
    EXPECT_EQ(sa.st_size, sb.st_size);
    EXPECT_TRUE(read_file(a) == read_file(b));
    // Holes stay holes.
    if (sa.st_blocks * 512 < sa.st_size / 2) {
      EXPECT_LT(sb.st_blocks * 512, sb.st_size / 2);
    }
    // The first time a linked source inode is seen, it is paired with its copy's inode; later
    // names for it must land on that same copy inode.
    if (sa.st_nlink > 1) {
      auto [it, fresh] = inodes.emplace(sa.st_ino, sb.st_ino);
      if (!fresh) {
        EXPECT_EQ(it->second, sb.st_ino) << "hard link not shared";
      }
    }
  }
}

// The root itself is compared first, then every entry below it, mapped to dst plus the same
// relative suffix.
void compare_trees(const std::string& src, const std::string& dst) {
  std::map<ino_t, ino_t> inodes;
  compare_entry(src, dst, inodes);
  for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
    const std::string p = e.path().string();
    compare_entry(p, dst + p.substr(src.size()), inodes);
  }
}

TEST(RestoreRoundTrip, EveryCodecCipherAndChecksum) {
  tree t;
  t.build();
  struct Case {
    const char* what;
    const char* cpres;
    const char* cipher;  // key file line, or ""
    const char* cktype;
  };
  const Case cases[] = {
      {"plain, Fletcher", "NO_COMPRESS", "", "0"},
      {"LZ1, CRC", "LZ1_COMPRESS", "", "1"},
      {"LZ3_3, byte sum", "LZ3_3_COMPRESS", "", "2"},
      {"DES and LZ1", "LZ1_COMPRESS", "DES \"des-key-2\"", "1"},
      {"Blowfish, plain", "NO_COMPRESS", "FISH \"blowfish-key-1\"", "0"},
      {"Blowfish and LZ3_3", "LZ3_3_COMPRESS", "FISH \"fish-key-3\"", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh install with its own CHECKSUM setting.
    install_root root(
        std::map<std::string, std::string>{{"CHECKSUM", c.cktype}});
    // Cipher cases write a key file with mode 0600 and a cryptree line that ties the source tree
    // to that key.
    if (*c.cipher != '\0') {
      root.write_file("qvs/tree.key", std::string(c.cipher) + "\n");
      ::chmod((root.appdir() + "/tree.key").c_str(), 0600);
      root.write_file("qvs/cryptree.zeb",
                      t.root + " " + root.appdir() + "/tree.key\n");
    }
    agent a;
    ASSERT_TRUE(a.start(root));
    bytes stream;
    ASSERT_TRUE(a.backup_tree(t.root, {{"s_cpres", c.cpres}}, stream));
    std::vector<record> recs;
    ASSERT_TRUE(split_records(stream, recs));
    // Besides b_00 and b_9f, any four-character item starting with b counts as coded data. It is
    // expected exactly when the case compresses or encrypts.
    bool coded = false;
    for (const record& r : recs)
      for (const item& i : r.items)
        if (i.name.size() == 4 && i.name[0] == 'b' && i.name != "b_00" &&
            i.name != "b_9f")
          coded = true;
    EXPECT_EQ(coded, std::string(c.cpres) != "NO_COMPRESS" || *c.cipher != 0);

    const temp_dir to_dir("dst");
    const std::string to = to_dir.path();
    ASSERT_NE(host_of(stream), "");
    // The rule maps the whole source host onto `to`, so the tree comes back at `to` followed by
    // its original absolute path.
    ASSERT_TRUE(a.setredirect({{host_of(stream) + ":/", "any:" + to}}));
    ASSERT_TRUE(a.restore({}, stream));
    std::vector<agent::report_entry> rep;
    ASSERT_TRUE(a.report(rep));
    // Any report entry at all fails the case, since every kind of entry should restore cleanly.
    for (const auto& e : rep)
      ADD_FAILURE() << "report " << e.code << " " << e.name << ": "
                    << e.message;
    EXPECT_EQ(a.finish(), 0);
    // The copy sits below `to` at the source's full path, as the rule places it.
    compare_trees(t.root, to + t.root);
  }
}

}  // namespace
}  // namespace qvs::rsttest
