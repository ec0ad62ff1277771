// The backup services end to end: the real agent on a socketpair, a test
// master that decodes every record on its own, and file contents compared
// with the files on disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/backup/bksession.h"

namespace qvs::bktest {
namespace {

// Lists the standard tree once at each detail level, all in one session, so anything the agent
// keeps between requests carries over from level to level.
TEST(BackupServices, ListdirAtEachDetailLevel) {
  tree t;
  t.standard();
  session s;
  ASSERT_TRUE(s.started);
  for (int level = 1; level <= 4; ++level) {
    SCOPED_TRACE("detail level " + std::to_string(level));
    std::vector<record> recs;
    ASSERT_TRUE(s.list("LISTDIR", listdir(t.root(), level), recs));
    auto m = by_name(recs);
    // Every entry, special files included, is listed at every level.
    const std::set<std::string> expected = {
        "text.txt", "random.bin", "large.bin", "empty", "sparse",  "sub",
        "link",     "hard1",      "hard2",     "fifo",  "chardev", "owned"};
    std::set<std::string> got;
    for (const auto& [n, r] : m) got.insert(n);
    EXPECT_EQ(got, expected);

    // The version properties come once per process, in its first record.
    for (std::size_t i = 0; i < recs.size(); ++i) {
      // The version properties appear only on the first record of the level-1 listing; later
      // listings in the same process carry none.
      EXPECT_EQ(recs[i].has("@(#)ZEB-SVERSION"), level == 1 && i == 0);
    }
    if (level == 1) {
      EXPECT_EQ(recs[0].get("@(#)ZEB-SVERSION"), "4.2.9-1");
      EXPECT_EQ(recs[0].get("s_htype"), "SPARC SOLARIS 2");
      EXPECT_EQ(recs[0].get("n_ucase"), "0");
      EXPECT_EQ(recs[0].get("n_ckstype"), "0");
    }
    for (const record& r : recs) {
      SCOPED_TRACE(r.get("s_cmpnt"));
      // s_abxvz_ftype is the first property of each record, and at level 4 u_unch comes directly
      // after it.
      EXPECT_EQ(r.p[0].first, "s_abxvz_ftype");
      EXPECT_EQ(r.has("u_unch"), level == 4);
      if (level == 4) {
        EXPECT_EQ(r.p[1].first, "u_unch");
      }
      EXPECT_EQ(r.get("s_locat"), t.root());
      // Level 1 leaves out mode and inode; the modification time and size are sent at every level.
      EXPECT_EQ(r.has("n_mode"), level != 1);
      EXPECT_EQ(r.has("n_ino"), level != 1);
      EXPECT_TRUE(r.has("n_modtim"));
      EXPECT_TRUE(r.has("n_fsize"));
      // Contents are sent only at level 3, and only for regular files that are not a reference to
      // an earlier hard link through s_flink. Directories, symbolic links and special files get no
      // blocks.
      const bool contents = level == 3 && r.get("s_abxvz_ftype") == "S_IFREG" &&
                            !r.has("s_flink");
      EXPECT_EQ(!r.blocks.empty(), contents);
      if (contents) {
        EXPECT_EQ(r.content_error, "");
        EXPECT_EQ(r.content, read_file(t.at(r.get("s_cmpnt"))));
      }
    }
    EXPECT_EQ(m["sub"]->get("s_abxvz_ftype"), "S_IFDIR");
    EXPECT_EQ(m["link"]->get("s_abxvz_ftype"), "S_IFLNK");
    EXPECT_EQ(m["fifo"]->get("s_abxvz_ftype"), "S_IFIFO");
    EXPECT_EQ(m["chardev"]->get("s_abxvz_ftype"), "S_IFCHR");
    // The size is the full 3 << 20 = 3145728 bytes, holes included.
    EXPECT_EQ(m["sparse"]->get("n_fsize"), std::to_string(3 << 20));
    if (level != 1) {
      // 33188 is octal 0100644: the regular-file type bit 0100000 (32768) plus permissions 0644
      // (420).
      EXPECT_EQ(m["text.txt"]->get("n_mode"), "33188");
      EXPECT_EQ(m["link"]->get("s_fslnk"), "text.txt");
      EXPECT_EQ(m["chardev"]->get("n_rdev"), std::to_string(makedev(1, 3)));
      EXPECT_EQ(m["owned"]->get("n_uid"), "12345");
      EXPECT_EQ(m["owned"]->get("n_gid"), "12346");
      // An owner with no name found for it is sent as an empty string, while root's files carry
      // "root".
      EXPECT_EQ(m["owned"]->get("s_usr"), "");
      EXPECT_EQ(m["text.txt"]->get("s_usr"), "root");
      // One name of the hard link points at the other, which is sent in
      // full; the table lives for the session, so this holds at every
      // level, and a file is never a link to itself.
      const record* h1 = m["hard1"];
      const record* h2 = m["hard2"];
      // Exactly one name of the pair carries s_flink; which one depends on the order in which the
      // walk met them.
      EXPECT_NE(h1->has("s_flink"), h2->has("s_flink"));
      if (h2->has("s_flink")) {
        EXPECT_EQ(h2->get("s_flink"), t.at("hard1"));
      }
      if (h1->has("s_flink")) {
        EXPECT_EQ(h1->get("s_flink"), t.at("hard2"));
      }
    }
  }
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(BackupServices, EmptySparseAndBlockSizes) {
  tree t;
  t.standard();
  session s;
  ASSERT_TRUE(s.started);
  std::vector<record> recs;
  // NO_COMPRESS makes the data blocks carry code 0.
  ASSERT_TRUE(s.list("LISTDIR",
                     listdir(t.root(), 3, {{"s_cpres", "NO_COMPRESS"}}), recs));
  auto m = by_name(recs);
  // An empty file is one null block of true size 0.
  ASSERT_EQ(m["empty"]->blocks.size(), 1u);
  EXPECT_EQ(m["empty"]->blocks[0].code, 0x9F);
  EXPECT_EQ(m["empty"]->blocks[0].truesize, 0u);
  // 100000 bytes with the default buffer are two blocks.
  ASSERT_EQ(m["random.bin"]->blocks.size(), 2u);
  // 63488 + 36512 = 100000: the first block fills the default buffer of 63488 bytes and the second
  // holds the rest.
  EXPECT_EQ(m["random.bin"]->blocks[0].truesize, 63488u);
  EXPECT_EQ(m["random.bin"]->blocks[1].truesize, 36512u);
  EXPECT_EQ(m["random.bin"]->blocks[0].code, 0);
  // The holes of the sparse file travel as null blocks of at most 99488
  // bytes; its data as ordinary blocks.
  std::size_t nulls = 0, data = 0;
  for (const block& b : m["sparse"]->blocks) {
    // The data adds up to 4096 bytes, so the holes cover 3145728 - 4096 = 3141632 bytes. At no
    // more than 99488 bytes per null block, that takes at least 32 null blocks, well above the 20
    // the test requires.
    if (b.code == 0x9F) {
      ++nulls;
      EXPECT_LE(b.truesize, 99488u);
    } else {
      data += b.truesize;
    }
  }
  EXPECT_GT(nulls, 20u);
  EXPECT_EQ(data, 4096u);
  // The content rebuilt from the null blocks and the data blocks equals the file, so holes decode
  // as zeros.
  EXPECT_EQ(m["sparse"]->content, read_file(t.at("sparse")));
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(BackupServices, EachChecksumType) {
  tree t;
  t.standard();
  for (const char* type : {"0", "1", "2"}) {
    SCOPED_TRACE(std::string("CHECKSUM ") + type);
    // A new session is started for each type, because CHECKSUM is passed in when the session is
    // built. Each first record then echoes the type in n_ckstype.
    session s(std::map<std::string, std::string>{{"CHECKSUM", type}});
    ASSERT_TRUE(s.started);
    std::vector<record> recs;
    ASSERT_TRUE(s.list("LISTDIR", listdir(t.root(), 3), recs));
    EXPECT_EQ(recs[0].get("n_ckstype"), type);
    EXPECT_EQ(s.a.finish(), 0);
  }
}

TEST(BackupServices, EachCompressionMask) {
  tree t;
  t.standard();
  struct Case {
    const char* mask;  // null: no s_cpres
    int code;          // block code of the text file's data blocks
  };
  // An absent mask and ANY_COMPRESS both give code 1, and an unknown mask falls back to code 0,
  // the uncompressed code.
  const Case cases[] = {
      {nullptr, 1},          {"NO_COMPRESS", 0},  {"LZ1_COMPRESS", 1},
      {"LZ3_3_COMPRESS", 2}, {"ANY_COMPRESS", 1}, {"BOGUS", 0},
  };
  session s;
  ASSERT_TRUE(s.started);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask ? c.mask : "absent");
    props extra;
    if (c.mask != nullptr) extra.emplace_back("s_cpres", c.mask);
    std::vector<record> recs;
    ASSERT_TRUE(s.list("LISTDIR", listdir(t.root(), 3, extra), recs));
    auto m = by_name(recs);
    const record& r = *m["large.bin"];
    ASSERT_FALSE(r.blocks.empty());
    // Every block of large.bin carries the same code.
    for (const block& b : r.blocks) EXPECT_EQ(b.code, c.code);
    std::size_t stored = 0;
    for (const block& b : r.blocks) stored += b.stored.size();
    if (c.code != 0) {
      // When compressed, the stored bytes must come to less than half the content, so large.bin
      // has to compress well.
      EXPECT_LT(stored, r.content.size() / 2);
    }
    // Whatever the mask, every file decodes back to the bytes on disk.
    for (const char* f : {"large.bin", "random.bin", "text.txt", "sparse"}) {
      EXPECT_EQ(m[f]->content_error, "") << f;
      EXPECT_EQ(m[f]->content, read_file(t.at(f))) << f;
    }
  }
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(BackupServices, KeyFileAndTreeFileEncrypt) {
  tree t;
  t.standard();
  tree t2;
  t2.file("secret.txt", text_bytes(70000));
  struct Case {
    const char* what;
    std::string dir;
    std::string key;
    int crypt;
  };
  // A key file in the listed directory (Blowfish), and a tree file naming
  // a second tree with a DES key file of its own.
  t.file(".cryptkey.zeb", std::vector<std::uint8_t>{}, 0600);
  {
    const std::string k = "FISH \"blowfish-key-1\"\n";
    write_bytes(t.at(".cryptkey.zeb"),
                std::vector<std::uint8_t>(k.begin(), k.end()));
  }
  session s;
  ASSERT_TRUE(s.started);
  const std::string deskey = s.root.path() + "/qvs/des.key";
  s.root.write_file("qvs/des.key", "DES \"des-key-2\"\n");
  ::chmod(deskey.c_str(), 0600);
  // Each cryptree.zeb line gives a tree root, a space, and the path of that tree's key file.
  s.root.write_file("qvs/cryptree.zeb", t2.root() + " " + deskey + "\n");
  const Case cases[] = {
      {"key file", t.root(), "blowfish-key-1", 4},
      {"tree file", t2.root(), "des-key-2", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The test master's decoder gets the same key, so it can decrypt the blocks before comparing
    // them.
    s.dec.set_key(c.key);
    std::vector<record> recs;
    ASSERT_TRUE(s.list("LISTDIR", listdir(c.dir, 3), recs));
    for (const record& r : recs) {
      SCOPED_TRACE(r.get("s_cmpnt"));
      // The key file itself must not appear in the listing.
      EXPECT_NE(r.get("s_cmpnt"), ".cryptkey.zeb");
      if (r.get("s_abxvz_ftype") != "S_IFREG" || r.has("s_flink")) continue;
      EXPECT_TRUE(r.has("n_crysm"));
      EXPECT_EQ(r.get("n_endian"), "0");
      bool any = false;
      for (const block& b : r.blocks) {
        if (b.code == 0x9F) continue;
        any = true;
        // Bits 0x0C of a data block's code hold 4 with the Blowfish key and 8 with the DES key.
        EXPECT_EQ(b.code & 0x0C, c.crypt);
      }
      // An empty file is sent as a single null block, so only non-empty files must show a data
      // block.
      if (r.get("n_fsize") != "0") {
        EXPECT_TRUE(any);
      }
      EXPECT_EQ(r.content_error, "");
      EXPECT_EQ(r.content, read_file(c.dir + "/" + r.get("s_cmpnt")));
    }
  }
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(BackupServices, FileinfoOfRootAndOfAFile) {
  tree t;
  t.standard();
  session s;
  ASSERT_TRUE(s.started);
  std::vector<record> recs;
  ASSERT_TRUE(s.list(
      "FILEINFO", {{"s_locat", "/"}, {"s_cmpnt", "/"}, {"n_det", "2"}}, recs));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].get("s_abxvz_ftype"), "S_IFDIR");
  EXPECT_EQ(recs[0].get("s_locat"), "/");
  EXPECT_EQ(recs[0].get("s_cmpnt"), "/");
  struct stat st;
  ASSERT_EQ(::stat("/", &st), 0);
  // The root record carries the inode of "/" itself, as stat reports it.
  EXPECT_EQ(recs[0].get("n_ino"), std::to_string(st.st_ino));

  ASSERT_TRUE(s.list(
      "FILEINFO",
      {{"s_locat", t.root()}, {"s_cmpnt", "large.bin"}, {"n_det", "3"}}, recs));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].get("s_cmpnt"), "large.bin");
  EXPECT_EQ(recs[0].content, read_file(t.at("large.bin")));
  // FILEINFO follows a link when asked to, and lists the file it names.
  ASSERT_TRUE(s.list("FILEINFO",
                     {{"s_locat", t.root()},
                      {"s_cmpnt", "link"},
                      {"s_folln", "1"},
                      {"n_det", "3"}},
                     recs));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].get("s_abxvz_ftype"), "S_IFREG");
  // The record describes the target and carries no link text.
  EXPECT_FALSE(recs[0].has("s_fslnk"));
  EXPECT_EQ(recs[0].content, read_file(t.at("text.txt")));
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(BackupServices, HardLinksAcrossTwoListings) {
  tree t;
  t.dir("a");
  t.dir("b");
  t.file("a/first", text_bytes(9000));
  // Both names share one inode. The table built during the first listing persists, so the second
  // listing sends b/second as a reference to a/first's full path, with no blocks.
  ASSERT_EQ(::link(t.at("a/first").c_str(), t.at("b/second").c_str()), 0);
  session s;
  ASSERT_TRUE(s.started);
  std::vector<record> recs;
  ASSERT_TRUE(s.list("LISTDIR", listdir(t.at("a"), 3), recs));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].has("s_flink"));
  EXPECT_EQ(recs[0].content, read_file(t.at("a/first")));
  ASSERT_TRUE(s.list("LISTDIR", listdir(t.at("b"), 3), recs));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].get("s_flink"), t.at("a/first"));
  EXPECT_TRUE(recs[0].blocks.empty());
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(BackupServices, CriteriaRefuseFilesAndTheReportFollows) {
  tree t;
  t.standard();
  session s;
  ASSERT_TRUE(s.started);
  std::vector<record> recs;
  // "-name *.txt" lets only text.txt through; the directory sub is dropped as well.
  ASSERT_TRUE(s.list("LISTDIR",
                     listdir(t.root(), 2, {{"s_fltr", "-name *.txt"}}), recs));
  std::set<std::string> got;
  for (const record& r : recs) got.insert(r.get("s_cmpnt"));
  EXPECT_EQ(got, (std::set<std::string>{"text.txt"}));
  // Names ending in .bin are included although ".*" excludes everything. The directory sub also
  // survives the exclusion, while text.txt does not.
  ASSERT_TRUE(s.list(
      "LISTDIR",
      listdir(t.root(), 2, {{"s_rexi", ".*\\.bin$"}, {"s_rexe", ".*"}}), recs));
  got.clear();
  for (const record& r : recs) got.insert(r.get("s_cmpnt"));
  EXPECT_EQ(got, (std::set<std::string>{"random.bin", "large.bin", "sub"}));

  // The filter's refusals are in the report, once each.
  std::vector<session::report_entry> entries;
  ASSERT_TRUE(s.report(entries));
  std::set<std::string> reported;
  for (const auto& e : entries) {
    EXPECT_EQ(e.code, 62);
    reported.insert(e.name);
  }
  // random.bin and sub were refused by the first listing's filter. text.txt was dropped only by
  // the regular expressions and has no entry.
  EXPECT_TRUE(reported.count(t.at("random.bin")));
  EXPECT_TRUE(reported.count(t.at("sub")));
  EXPECT_FALSE(reported.count(t.at("text.txt")));
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(BackupServices, CommandOutput) {
  tree t;
  // 3 MiB, so the output spans many blocks.
  t.file("big", text_bytes(3 << 20));
  session s;
  ASSERT_TRUE(s.started);
  struct Case {
    const char* what;
    std::string cmd;
    std::vector<std::uint8_t> expect;
  };
  const Case cases[] = {
      {"silent", "true", {}},
      {"megabytes", "cat " + t.at("big"), read_file(t.at("big"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<record> recs;
    ASSERT_TRUE(
        s.list("CMDOUTPUT", {{"s_objbk", c.cmd}, {"s_extra", "x y"}}, recs));
    ASSERT_EQ(recs.size(), 1u);
    const record& r = recs[0];
    EXPECT_EQ(r.get("s_abxvz_ftype"), "S_IFOBJ");
    EXPECT_EQ(r.get("s_objbk"), c.cmd);
    EXPECT_EQ(r.get("s_extra"), "x y");
    // A command with no output gives no blocks at all, unlike an empty file, which gets one null
    // block.
    EXPECT_EQ(r.blocks.empty(), c.expect.empty());
    EXPECT_EQ(r.content, c.expect);
  }
  // A command that cannot be found still gives a complete, empty record:
  // its exit status is not examined.
  std::vector<record> recs;
  ASSERT_TRUE(s.list("CMDOUTPUT", {{"s_objbk", "/nonexistent/cmd"}}, recs));
  EXPECT_EQ(recs.size(), 1u);
  // A request without s_objbk is refused.
  packet p = s.refused("CMDOUTPUT", {{"s_other", "1"}});
  EXPECT_EQ(p.code, NR_NOTOK_);
  EXPECT_EQ(p.param, 63);
  EXPECT_EQ(p.args(),
            std::vector<std::string>{"Cannot read object backup command"});
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(BackupServices, DeviceOutputInBlocksOfTheRequestedSize) {
  tree t;
  t.file("disk.img", random_bytes(40000, 5));
  session s;
  ASSERT_TRUE(s.started);
  std::vector<record> recs;
  // n_dvbksz sets the size of the blocks read from the file named in s_flloc.
  ASSERT_TRUE(s.list("DEVOUTPUT",
                     {{"s_flloc", t.at("disk.img")}, {"n_dvbksz", "4096"}},
                     recs));
  ASSERT_EQ(recs.size(), 1u);
  const record& r = recs[0];
  EXPECT_EQ(r.get("s_abxvz_ftype"), "S_IFDEV");
  EXPECT_EQ(r.get("n_dvbksz"), "4096");
  // 40000 bytes make 9 full blocks of 4096 (36864 bytes) plus 3136 bytes left over: 10 blocks in
  // all.
  ASSERT_EQ(r.blocks.size(), 10u);
  for (std::size_t i = 0; i + 1 < r.blocks.size(); ++i)
    EXPECT_EQ(r.blocks[i].truesize, 4096u);
  EXPECT_EQ(r.blocks.back().truesize, 40000u - 9 * 4096u);
  EXPECT_EQ(r.content, read_file(t.at("disk.img")));
  // A size above the default falls back to the default block.
  ASSERT_TRUE(s.list("DEVOUTPUT",
                     {{"s_flloc", t.at("disk.img")}, {"n_dvbksz", "1000000"}},
                     recs));
  // Falling back to the default 63488-byte block leaves all 40000 bytes in a single block.
  ASSERT_EQ(recs[0].blocks.size(), 1u);
  EXPECT_EQ(recs[0].content, read_file(t.at("disk.img")));
  // A device that does not exist fails the service: the loop answers.
  packet p = s.refused("DEVOUTPUT", {{"s_flloc", t.at("missing")}});
  EXPECT_EQ(p.code, NR_NOTOK_);
  EXPECT_EQ(p.param, 20);
}

TEST(BackupServices, RefusedRequestsAreAnsweredAndServingGoesOn) {
  tree t;
  t.standard();
  t.dir("nobackup");
  // The .ZEB_NOBACKUP marker makes a listing of its directory fail with code 68.
  t.file("nobackup/.ZEB_NOBACKUP", {});
  t.file("nobackup/x", text_bytes(10));
  session s;
  ASSERT_TRUE(s.started);
  struct Case {
    const char* what;
    std::string service;
    props req;
    int code;
    std::string text;  // empty: not checked
  };
  // Missing or unsupported request fields give 63, a missing directory or a non-directory gives
  // 23, the marker gives 68, /proc gives 69 and a missing file gives 25. A 1100-character name
  // gives 63.
  const Case cases[] = {
      {"no directory",
       "LISTDIR",
       {{"n_det", "2"}},
       63,
       "Cannot read file criteria specifications"},
      {"missing directory", "LISTDIR", listdir(t.at("missing"), 2), 23, ""},
      {"not a directory", "LISTDIR", listdir(t.at("text.txt"), 2), 23, ""},
      {"marker file", "LISTDIR", listdir(t.at("nobackup"), 2), 68, ""},
      {"proc", "LISTDIR", listdir("/proc", 2), 69, ""},
      {"object volume",
       "LISTDIR",
       {{"s_volum", "zeb_objects:"}, {"s_flloc", "/x"}},
       63,
       "objects not yet supported on this system"},
      {"object file",
       "FILEINFO",
       {{"s_volum", "zeb_objects:"}, {"s_cmpnt", "x"}},
       63,
       "objects not yet supported on this system"},
      {"raw device",
       "FILEINFO",
       {{"s_volum", "raw_device:"}, {"s_cmpnt", "x"}},
       63,
       "List device NOT emplemented on this machine"},
      {"missing file",
       "FILEINFO",
       {{"s_locat", t.root()}, {"s_cmpnt", "nothere"}},
       25,
       ""},
      {"device without a name",
       "DEVOUTPUT",
       {{"n_dvbksz", "4096"}},
       63,
       "Cannot read name of device to backup"},
      {"name too long",
       "FILEINFO",
       {{"s_locat", t.root()}, {"s_cmpnt", std::string(1100, 'n')}},
       63,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    packet p = s.refused(c.service, c.req);
    EXPECT_EQ(p.code, NR_NOTOK_);
    EXPECT_EQ(p.param, c.code);
    if (!c.text.empty()) {
      ASSERT_FALSE(p.args().empty());
      EXPECT_EQ(p.args()[0], c.text);
    }
  }
  std::vector<record> recs;
  ASSERT_TRUE(s.list("LISTDIR", listdir(t.root(), 1), recs));
  // After every refusal, a plain listing still works; the twelve standard entries plus nobackup
  // make 13.
  EXPECT_EQ(recs.size(), 13u);  // the standard tree and "nobackup"
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(BackupServices, NewListdirListsUnchangedFilesWithoutContents) {
  tree t;
  t.file("old", text_bytes(3000));
  t.file("new", text_bytes(4000));
  // Sets the access and modification times of "old" to 1000000000; the call itself moves its
  // change time to now.
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, t.at("old").c_str(), old_times, 0), 0);
  session s;
  ASSERT_TRUE(s.started);
  // The change time of "old" is now, so both are newer by ctime than a date
  // in the past; a date in the future makes both unchanged.
  std::vector<record> recs;
  // 4000000000 is later than every time of both files. NEWLISTDIR sends them marked as unchanged
  // and without blocks, and LISTDIR leaves them out entirely.
  ASSERT_TRUE(s.list("NEWLISTDIR",
                     listdir(t.root(), 3, {{"n_mtgt", "4000000000"}}), recs));
  ASSERT_EQ(recs.size(), 2u);
  for (const record& r : recs) {
    EXPECT_TRUE(r.has("u_unch"));
    EXPECT_TRUE(r.blocks.empty());
  }
  ASSERT_TRUE(s.list("LISTDIR",
                     listdir(t.root(), 3, {{"n_mtgt", "4000000000"}}), recs));
  EXPECT_TRUE(recs.empty());
  EXPECT_EQ(s.a.finish(), 0);
}

}  // namespace
}  // namespace qvs::bktest

namespace qvs::bktest {
namespace {

// Entries that cannot be sent are left out, reported, and the walk goes on.
TEST(BackupServices, WalkProblemsGoToTheReport) {
  tree t;
  // A directory deep enough that its path and a long entry name together
  // pass 1024 characters.
  std::string deep = "";
  // Four nested 200-character directories make a path of 803 characters plus the tree root. Adding
  // "/" and the 250-character name passes 1024, while "/short" fits.
  for (int i = 0; i < 4; ++i) {
    deep += (i ? "/" : "") + std::string(200, static_cast<char>('a' + i));
    t.dir(deep);
  }
  const std::string longname(250, 'z');
  // This file is left out with code 23. Its reported name is shortened with " ... " and the
  // message says it "is too long".
  t.file(deep + "/" + longname, text_bytes(10));
  t.file(deep + "/short", text_bytes(10));
  // A link whose target does not fit 1023 characters.
  t.dir("links");
  // The 1100-character target leads to code 29, reported under the link's own path.
  ASSERT_EQ(
      ::symlink(std::string(1100, 't').c_str(), t.at("links/far").c_str()), 0);
  ASSERT_EQ(::symlink("near-target", t.at("links/near").c_str()), 0);
  session s;
  ASSERT_TRUE(s.started);
  std::vector<record> recs;
  ASSERT_TRUE(s.list("LISTDIR", listdir(t.at(deep), 2), recs));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].get("s_cmpnt"), "short");
  ASSERT_TRUE(s.list("LISTDIR", listdir(t.at("links"), 2), recs));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].get("s_cmpnt"), "near");
  EXPECT_EQ(recs[0].get("s_fslnk"), "near-target");

  std::vector<session::report_entry> entries;
  ASSERT_TRUE(s.report(entries));
  std::map<int, session::report_entry> reported;
  for (const auto& e : entries) reported[e.code] = e;
  ASSERT_TRUE(reported.count(23));
  EXPECT_NE(reported[23].name.find(" ... "), std::string::npos);
  EXPECT_NE(reported[23].message.find("is too long"), std::string::npos);
  ASSERT_TRUE(reported.count(29));
  EXPECT_EQ(reported[29].name, t.at("links/far"));
  EXPECT_EQ(s.a.finish(), 0);
}

// Following links never opens what is not a regular file: a FIFO without a
// writer would hang the walk, a device would be acted upon.
TEST(BackupServices, FollowingLinksListsSpecialFilesFromTheirStatus) {
  tree t;
  t.standard();
  (void)::symlink("fifo", t.at("to-fifo").c_str());
  session s;
  ASSERT_TRUE(s.started);
  std::vector<record> recs;
  // With s_folln set, to-fifo is described from the FIFO's status, while "link" becomes the
  // regular file it names, contents included.
  ASSERT_TRUE(
      s.list("LISTDIR", listdir(t.root(), 3, {{"s_folln", "1"}}), recs));
  auto m = by_name(recs);
  EXPECT_EQ(m["to-fifo"]->get("s_abxvz_ftype"), "S_IFIFO");
  EXPECT_EQ(m["fifo"]->get("s_abxvz_ftype"), "S_IFIFO");
  EXPECT_EQ(m["chardev"]->get("s_abxvz_ftype"), "S_IFCHR");
  EXPECT_EQ(m["link"]->get("s_abxvz_ftype"), "S_IFREG");
  EXPECT_FALSE(m["link"]->has("s_fslnk"));
  EXPECT_EQ(m["link"]->content, read_file(t.at("text.txt")));
  EXPECT_EQ(s.a.finish(), 0);
}

}  // namespace
}  // namespace qvs::bktest

namespace qvs::bktest {
namespace {

// Directory names past the checked length, and past what a name may hold,
// are answered with code 23; the session goes on.
TEST(BackupServices, LongDirectoryNames) {
  tree t;
  std::string d1000, d1200;
  for (int i = 0; i < 6; ++i) {
    std::string& d = i < 5 ? d1000 : d1200;
    // The last pass starts from a copy of d1000 and adds a sixth level, 200 characters more, to
    // make d1200.
    if (i == 5) d = d1000;
    const std::size_t len = i == 4 ? 184 : 199;  // d1000: 1007 characters
    d += (d.empty() ? "" : "/") + std::string(len, static_cast<char>('a' + i));
    t.dir(d);
  }
  t.file(d1000 + "/f", text_bytes(10));
  // 1015 characters: the name fits, the path of its key file does not.
  const std::string d1015 =
      d1000.substr(0, d1000.rfind('/') + 1) + std::string(192, 'x');
  t.dir(d1015);
  ASSERT_GT(t.at(d1000).size(), 1000u);
  // 14 is the length of "/.cryptkey.zeb": 1007 + 14 = 1021 fits under 1024, while 1015 + 14 = 1029
  // does not.
  ASSERT_LT(t.at(d1000).size() + 14, 1024u);  // its key file's path fits
  ASSERT_GT(t.at(d1200).size(), 1024u);
  struct Case {
    const char* check;  // CHECK_DIR_LENGTH
    std::string dir;
    int code;  // 0: listed
  };
  // With CHECK_DIR_LENGTH YES, d1000 is refused for passing 1000 characters; with NO it is listed.
  // d1015 fails because of its key-file path, and d1200 on its own length.
  const Case cases[] = {
      {"YES", t.at(d1000), 23},
      {"NO", t.at(d1000), 0},
      {"NO", t.at(d1015), 23},
      {"NO", t.at(d1200), 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.check) + " " + std::to_string(c.dir.size()));
    // A new session is started for each case, because CHECK_DIR_LENGTH is given when the session
    // is built.
    session s(
        std::map<std::string, std::string>{{"CHECK_DIR_LENGTH", c.check}});
    ASSERT_TRUE(s.started);
    if (c.code == 0) {
      std::vector<record> recs;
      ASSERT_TRUE(s.list("LISTDIR", listdir(c.dir, 2), recs));
      // "f"; the deeper directory's name does not fit and is reported.
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].get("s_cmpnt"), "f");
    } else {
      packet p = s.refused("LISTDIR", listdir(c.dir, 2));
      EXPECT_EQ(p.code, NR_NOTOK_);
      EXPECT_EQ(p.param, c.code);
    }
    EXPECT_EQ(s.a.finish(), 0);
  }
}

}  // namespace
}  // namespace qvs::bktest
