// The restore stream through the real agent, built by hand: packet cuts,
// chunked data, new elements between files, refusals, the writers' output
// forms and malformed input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codec/cipher.h"
#include "codec/keys.h"
#include "codec/lz.h"
#include "tests/restore/rsttest.h"

namespace qvs::rsttest {
namespace {

// The creation mask the agent restores under: its own (inherited from this
// process) with group and other write always removed.
mode_t restore_mask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m | 022;
}

constexpr int kNR_ERROR = 7;

// One agent, one destination directory, and the report of each restore.
struct session {
  explicit session(const std::map<std::string, std::string>& prefs = {})
      : root(prefs) {
    started = a.start(root);
  }
  install_root root;
  agent a;
  bool started = false;
  temp_dir dst{"dst"};
  std::string dir = dst.path();
  std::string at(const std::string& rel) const { return dir + "/" + rel; }

  // Restores the packets; returns the report codes by name.
  std::multimap<std::string, std::pair<int, std::string>> run(
      const std::vector<bytes>& packets, const props& crits = {}, int end = 0) {
    std::multimap<std::string, std::pair<int, std::string>> m;
    EXPECT_TRUE(a.restore_packets(crits, packets, end));
    std::vector<agent::report_entry> rep;
    EXPECT_TRUE(a.report(rep));
    for (const auto& e : rep)
      m.emplace(e.name, std::make_pair(e.code, e.message));
    return m;
  }
  std::multimap<std::string, std::pair<int, std::string>> run(
      const bytes& stream, const props& crits = {}) {
    return run(std::vector<bytes>{stream}, crits);
  }
};

// A regular file record with plain data in one b_fsiz property.
stream_builder& plain_file(stream_builder& b, const std::string& dir,
                           const std::string& name, const bytes& data,
                           int mode = 0100644) {
  return b.begin("S_IFREG")
      .prop("s_locat", dir)
      .prop("s_cmpnt", name)
      .prop("n_mode", std::to_string(mode))
      .prop("n_atime", "1000000000")
      .prop("n_mtime", "1100000000")
      .binary("b_fsiz", data)
      .end();
}

std::vector<bytes> cut_at(const bytes& s, std::vector<std::size_t> cuts) {
  std::vector<bytes> out;
  std::size_t from = 0;
  cuts.push_back(s.size());
  for (std::size_t c : cuts) {
    out.emplace_back(s.begin() + from, s.begin() + c);
    from = c;
  }
  return out;
}

std::size_t find(const bytes& s, const std::string& what) {
  auto it = std::search(s.begin(), s.end(), what.begin(), what.end());
  return static_cast<std::size_t>(it - s.begin());
}

TEST(RestoreStream, PacketCutsGiveTheSameFile) {
  session s;
  ASSERT_TRUE(s.started);
  const bytes data = random_bytes(3000, 7);
  struct Case {
    const char* what;
    std::string after;  // cut right after this text; "" for byte offsets
    std::vector<std::size_t> offsets;
  };
  for (int cktype : {0, 1, 2}) {
    stream_builder b(cktype);
    b.begin("S_IFREG").prop("n_ckstype", std::to_string(cktype)).end();
    plain_file(b, s.dir, "f", data);
    const bytes& st = b.data();
    const std::size_t mode_end = find(st, "n_mode") + 7;
    const std::size_t type_end = find(st, "s_abxvz_ftype") + 14;
    const std::size_t fsiz = find(st, "b_fsiz") + 12;  // inside the data
    const std::size_t ck = find(st, std::string("n_cksum\0", 8)) + 8;
    const Case cases[] = {
        {"whole", "", {}},
        {"name split from its value", "", {mode_end}},
        {"type name split", "", {type_end}},
        {"data in three packets", "", {fsiz + 100, fsiz + 2000}},
        {"checksum name split", "", {ck}},
        {"cut inside a name", "", {mode_end - 3}},
        {"every byte its own packet", "", {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", checksum type " +
                   std::to_string(cktype));
      ::unlink(s.at("f").c_str());
      std::vector<bytes> packets;
      if (std::string(c.what) == "every byte its own packet") {
        for (std::uint8_t x : st) packets.push_back(bytes{x});
      } else {
        packets = cut_at(st, c.offsets);
      }
      auto rep = s.run(packets);
      EXPECT_TRUE(rep.empty())
          << rep.begin()->first << " " << rep.begin()->second.second;
      EXPECT_TRUE(read_file(s.at("f")) == data);
      struct stat sb;
      ASSERT_EQ(::stat(s.at("f").c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 07777, 0644u);
      EXPECT_EQ(sb.st_mtime, 1100000000);
    }
  }
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(RestoreStream, ChunkedDeviceData) {
  session s;
  ASSERT_TRUE(s.started);
  struct Case {
    const char* what;
    std::vector<int> counts;
    std::size_t want;
  };
  const Case cases[] = {
      {"255, 255, 10", {255, 255, 10}, 520},
      {"a single 0", {0}, 0},
      {"255 then 0", {255, 0}, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stream_builder b;
    b.begin("S_IFDEV")
        .prop("s_locat", s.dir)
        .prop("s_cmpnt", "dev")
        .flag("u_bdata");
    bytes expect;
    unsigned seed = 1;
    for (int n : c.counts) {
      const bytes chunk = random_bytes(static_cast<std::size_t>(n), seed++);
      b.raw({static_cast<std::uint8_t>(n)}).raw(chunk);
      expect.insert(expect.end(), chunk.begin(), chunk.end());
    }
    b.end();
    plain_file(b, s.dir, "after", text_bytes(10));
    ::unlink(s.at("dev").c_str());
    auto rep = s.run(b.data(), {{"s_rstcr", "0"}});
    EXPECT_TRUE(rep.empty());
    EXPECT_EQ(read_file(s.at("dev")).size(), c.want);
    EXPECT_TRUE(read_file(s.at("dev")) == expect);
    // The stream stayed in step: the next record is whole.
    EXPECT_TRUE(read_file(s.at("after")) == text_bytes(10));
  }
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(RestoreStream, NewElementBetweenFilesAndErrorPacket) {
  session s;
  ASSERT_TRUE(s.started);
  stream_builder b1, b2;
  plain_file(b1, s.dir, "first", text_bytes(100), 0100600);
  plain_file(b2, s.dir, "second", text_bytes(200), 0100600);
  // The second element asks for contents only: no permissions, no times.
  ASSERT_TRUE(s.a.restore_packets({}, {b1.data(), b2.data()}, 0, 1,
                                  {{"s_rstcr", "0"}}));
  std::vector<agent::report_entry> rep;
  ASSERT_TRUE(s.a.report(rep));
  EXPECT_TRUE(rep.empty());
  struct stat a, b;
  ASSERT_EQ(::stat(s.at("first").c_str(), &a), 0);
  ASSERT_EQ(::stat(s.at("second").c_str(), &b), 0);
  EXPECT_EQ(a.st_mode & 07777, 0600u);
  EXPECT_EQ(a.st_mtime, 1100000000);
  // Created with 0666 under the restore's mask: never group- or
  // world-writable.
  EXPECT_EQ(b.st_mode & 07777, 0666u & ~restore_mask());
  EXPECT_NE(b.st_mtime, 1100000000);

  // An NR_ERROR ends the restore; the agent goes on serving.
  stream_builder b3;
  plain_file(b3, s.dir, "third", text_bytes(30));
  ASSERT_TRUE(s.a.restore_packets({}, {b3.data()}, kNR_ERROR));
  rep.clear();
  ASSERT_TRUE(s.a.report(rep));
  EXPECT_TRUE(read_file(s.at("third")) == text_bytes(30));

  // One inside a file: what arrived stays, reported, with the file's
  // permissions but not its times, which would pass the part off as the
  // whole file to a later restore that keeps newer files.
  stream_builder b4;
  plain_file(b4, s.dir, "cut", text_bytes(100000), 0100600);
  const bytes half(b4.data().begin(), b4.data().begin() + b4.data().size() / 2);
  ASSERT_TRUE(s.a.restore_packets({}, {half}, kNR_ERROR));
  rep.clear();
  ASSERT_TRUE(s.a.report(rep));
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0].name, s.at("cut"));
  struct stat c;
  ASSERT_EQ(::stat(s.at("cut").c_str(), &c), 0);
  EXPECT_GT(c.st_size, 0);
  EXPECT_LT(c.st_size, 100000);
  EXPECT_EQ(c.st_mode & 07777, 0600u);
  EXPECT_NE(c.st_mtime, 1100000000);
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(RestoreStream, NewerFileIsKeptUnlessOverwriteAsked) {
  session s;
  ASSERT_TRUE(s.started);
  write_bytes(s.at("kept"), text_bytes(5));
  stream_builder b;
  plain_file(b, s.dir, "kept", random_bytes(50, 3));
  auto rep = s.run(b.data());  // default mode protects newer files
  ASSERT_EQ(rep.count(s.at("kept")), 1u);
  EXPECT_EQ(rep.find(s.at("kept"))->second.first, 0x36);
  EXPECT_TRUE(read_file(s.at("kept")) == text_bytes(5));
  // Equal times count as newer too.
  struct timespec ts[2] = {{1100000000, 0}, {1100000000, 0}};
  ::utimensat(AT_FDCWD, s.at("kept").c_str(), ts, 0);
  rep = s.run(b.data());
  EXPECT_EQ(rep.count(s.at("kept")), 1u);
  // Without the protection bit the file is replaced.
  rep = s.run(b.data(), {{"s_rstcr", "75"}});
  EXPECT_TRUE(rep.empty());
  EXPECT_TRUE(read_file(s.at("kept")) == random_bytes(50, 3));
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(RestoreStream, HolesBlockBufferingAndNullBlocks) {
  session s(std::map<std::string, std::string>{{"SEEK_BLOCK_SIZE", "4096"}});
  ASSERT_TRUE(s.started);
  stream_builder b;
  // 10000 zero bytes of plain data: holes, then the last byte written.
  plain_file(b, s.dir, "zeros", bytes(10000, 0));
  // 1000 bytes with 512-byte output blocks: two writes, the second padded.
  b.begin("S_IFREG")
      .prop("s_locat", s.dir)
      .prop("s_cmpnt", "blocked")
      .prop("n_dvbksz", "512")
      .binary("b_fsiz", text_bytes(1000))
      .end();
  // Null blocks by seek around a data block, ending with one.
  b.begin("S_IFREG")
      .prop("s_locat", s.dir)
      .prop("s_cmpnt", "nulls")
      .block(0x9f, 90000, {})
      .block(0, 100, text_bytes(100))
      .block(0x9f, 99999, {})
      .end();
  auto rep = s.run(b.data(), {{"s_rstcr", "0"}});
  EXPECT_TRUE(rep.empty());
  struct stat st;
  ASSERT_EQ(::stat(s.at("zeros").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10000);
  EXPECT_LE(st.st_blocks * 512, 4096);
  EXPECT_TRUE(read_file(s.at("zeros")) == bytes(10000, 0));

  bytes want = text_bytes(1000);
  want.resize(1024, 0);
  EXPECT_TRUE(read_file(s.at("blocked")) == want);

  ASSERT_EQ(::stat(s.at("nulls").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 90000 + 100 + 99999);
  bytes n(90000, 0);
  const bytes t = text_bytes(100);
  n.insert(n.end(), t.begin(), t.end());
  n.resize(90000 + 100 + 99999, 0);
  EXPECT_TRUE(read_file(s.at("nulls")) == n);
  EXPECT_LT(st.st_blocks * 512, 100000);
  EXPECT_EQ(s.a.finish(), 0);
}

// The output block size is that of the first "n_dvbksz" before the file
// opens: a later one, smaller or larger, is refused (it used to write
// through a missing buffer, or past or before the one there).
TEST(RestoreStream, OutputBlockSizeChangesAfterOpenAreRefused) {
  session s;
  ASSERT_TRUE(s.started);
  struct Case {
    const char* what;
    std::vector<std::string> sizes;  // before the first, second, third part
    std::size_t block;               // the size the file is written in
  };
  const Case cases[] = {
      {"none until open", {"", "512", "16"}, 0},
      {"small then large", {"16", "60000", ""}, 16},
      {"large then small", {"60000", "16", "7"}, 60000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(n++);
    stream_builder b;
    b.begin("S_IFREG").prop("s_locat", s.dir).prop("s_cmpnt", name);
    bytes want;
    for (int part = 0; part < 3; ++part) {
      if (!c.sizes[part].empty()) b.prop("n_dvbksz", c.sizes[part]);
      const bytes d = random_bytes(5000, 10 + part);
      b.block(0, d.size(), d);
      want.insert(want.end(), d.begin(), d.end());
    }
    b.end();
    if (c.block > 0)
      want.resize((want.size() + c.block - 1) / c.block * c.block);
    const auto rep = s.run(b.data(), {{"s_rstcr", "0"}});
    EXPECT_TRUE(rep.empty());
    EXPECT_TRUE(read_file(s.at(name)) == want);
  }
  EXPECT_EQ(s.a.finish(), 0);  // the agent did not crash
}

// A byte count no property can carry loses its record, reported, and the
// records after it are restored: the stream is in step again at the next
// record, also across a packet cut.
TEST(RestoreStream, ImpossibleByteCountsLoseOneRecordOnly) {
  session s;
  ASSERT_TRUE(s.started);
  struct Case {
    const char* what;
    std::string name, count;
  };
  const Case cases[] = {
      {"data block of 10^12 bytes", "b_00", "1000000000000"},
      {"data block past the largest payload", "b_01", "1048582"},
      {"plain data of 10^12 bytes", "b_fsiz", "1000000000000"},
      {"count past every number", "b_fsiz", "99999999999999999999999"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bad = "bad" + std::to_string(n);
    const std::string good = "good" + std::to_string(n++);
    stream_builder b;
    b.begin("S_IFREG")
        .prop("s_locat", s.dir)
        .prop("s_cmpnt", bad)
        .prop(c.name, c.count)
        .raw(random_bytes(3000, 5))
        .end();
    plain_file(b, s.dir, good, text_bytes(700));
    plain_file(b, s.dir, good + "b", text_bytes(800));
    const bytes& st = b.data();
    // Cut inside the name that starts the next record.
    const std::size_t cut = find(st, std::string("\0s_abxvz_ftype", 14)) + 6;
    ASSERT_LT(cut, find(st, good));
    const auto rep = s.run(cut_at(st, {cut}), {{"s_rstcr", "75"}});
    ASSERT_EQ(rep.count(s.at(bad)), 1u);
    EXPECT_EQ(rep.find(s.at(bad))->second.first, 0x38);
    EXPECT_EQ(rep.size(), 1u);
    EXPECT_TRUE(read_file(s.at(good)) == text_bytes(700));
    EXPECT_TRUE(read_file(s.at(good + "b")) == text_bytes(800));
  }
  EXPECT_EQ(s.a.finish(), 0);
}

// With "n_rstconfine" in its restore element the agent restores only what
// a redirection rule covers: a record of another host is refused instead
// of landing at its original place.
TEST(RestoreStream, ConfinementAskedByTheMaster) {
  session s;
  ASSERT_TRUE(s.started);
  const temp_dir outside_dir("outside");
  const std::string outside = outside_dir.path();
  for (bool confine : {true, false}) {
    SCOPED_TRACE(confine ? "confined" : "not confined");
    ASSERT_TRUE(s.a.setredirect({{"h:/src", ":" + s.dir}}));
    stream_builder b;
    b.begin("S_IFREG").prop("s_host", "h");
    b.prop("s_locat", "/src").prop("s_cmpnt", "in");
    b.binary("b_fsiz", text_bytes(10)).end();
    b.begin("S_IFREG").prop("s_host", "other");
    b.prop("s_locat", outside).prop("s_cmpnt", "f");
    b.binary("b_fsiz", text_bytes(10)).end();
    props crits = {{"s_rstcr", "0"}};
    if (confine) crits.emplace_back("n_rstconfine", "1");
    const auto rep = s.run(b.data(), crits);
    EXPECT_TRUE(read_file(s.at("in")) == text_bytes(10));
    if (confine) {
      ASSERT_EQ(rep.count(outside + "/f"), 1u);
      EXPECT_EQ(rep.find(outside + "/f")->second.second,
                "no redirection covers this name");
      EXPECT_TRUE(std::filesystem::is_empty(outside));
    } else {
      // As before: no rule for the host, the original place.
      EXPECT_TRUE(rep.empty());
      EXPECT_TRUE(read_file(outside + "/f") == text_bytes(10));
    }
  }
  EXPECT_EQ(s.a.finish(), 0);
}

// An encrypted, compressed block with the key the agent will find.
bytes fish_lz1_block(const bytes& plain, const std::string& key) {
  std::vector<std::uint8_t> wrk(1 << 20);
  bytes out(plain.size() + 2048);
  compress_out co;
  EXPECT_EQ(lz1_compress(COMPRESS_ACTION_COMPRESS, wrk.data(), plain.data(),
                         static_cast<std::uint32_t>(plain.size()), out.data(),
                         static_cast<std::uint32_t>(out.size()), &co),
            COMPRESS_ACTION_COMPRESS);
  EXPECT_EQ(rfish_inicrypt(key.c_str()), RETOUI);
  const long n = rfish_encrypt(out.data(), co.dst_len);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(RestoreStream, EncryptedBlocksDecryptedOrWrittenRaw) {
  const std::string key = "fish-key-9";
  const bytes plain = text_bytes(5000);
  const bytes blk = fish_lz1_block(plain, key);
  auto record = [&](stream_builder& b, const std::string& dir, bool crysm) {
    b.begin("S_IFREG").prop("s_locat", dir).prop("s_cmpnt", "secret");
    if (crysm)
      b.prop("n_crysm", std::to_string(get_crypt_cksum(key.c_str())))
          .prop("n_endian", "0");
    b.block(0x05, plain.size(), blk).block(0x9f, 7, {}).end();
  };
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "NO_DECRYPTION" : "decrypted");
    std::map<std::string, std::string> prefs;
    if (raw) prefs["NO_DECRYPTION"] = "1";
    session s(prefs);
    s.root.write_file("qvs/.cryptkey.zeb", "FISH \"" + key + "\"\n");
    ::chmod((s.root.appdir() + "/.cryptkey.zeb").c_str(), 0600);
    ASSERT_TRUE(s.started);
    stream_builder b;
    record(b, s.dir, true);
    auto rep = s.run(b.data(), {{"s_rstcr", "0"}});
    EXPECT_TRUE(rep.empty());
    bytes want;
    if (!raw) {
      want = plain;
      want.resize(plain.size() + 7, 0);
    } else {
      // tag 0, magic, mask, length, payload; then tag -1 and the null size.
      auto word = [&](std::uint32_t v) {
        for (int k = 3; k >= 0; --k)
          want.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
      };
      word(0);
      word(0x01020304u);
      word(0x05);
      word(static_cast<std::uint32_t>(blk.size()));
      want.insert(want.end(), blk.begin(), blk.end());
      word(0xffffffffu);
      word(7);
      want.resize(want.size() + 7, 0);
    }
    EXPECT_TRUE(read_file(s.at("secret")) == want);

    // Without n_crysm the file is skipped and reported.
    if (!raw) {
      ::unlink(s.at("secret").c_str());
      stream_builder nb;
      record(nb, s.dir, false);
      plain_file(nb, s.dir, "after", text_bytes(10));
      rep = s.run(nb.data(), {{"s_rstcr", "0"}});
      ASSERT_EQ(rep.count(s.at("secret")), 1u);
      EXPECT_EQ(rep.find(s.at("secret"))->second.first, 0x48);
      EXPECT_EQ(rep.find(s.at("secret"))->second.second,
                "Check sum for encryption key not received");
      EXPECT_TRUE(read_file(s.at("after")) == text_bytes(10));
    }
    EXPECT_EQ(s.a.finish(), 0);
  }
}

TEST(RestoreStream, MalformedInputIsReportedAndTheStreamStaysInStep) {
  session s;
  ASSERT_TRUE(s.started);
  const temp_dir outside_dir("outside");
  const std::string outside = outside_dir.path();
  struct Case {
    const char* what;
    std::string name;  // the file reported
    int code;
    std::function<void(stream_builder&)> bad;  // the bad record
    bool partial = false;                      // the file is left, not whole
  };
  const Case cases[] = {
      {"checksum mismatch", "cks", 0x3b,
       [&](stream_builder& b) {
         b.begin("S_IFREG")
             .prop("s_locat", s.dir)
             .prop("s_cmpnt", "cks")
             .binary("b_fsiz", text_bytes(10))
             .end(true);
       }},
      {"negative count", "neg", 0x38,
       [&](stream_builder& b) {
         b.begin("S_IFREG")
             .prop("s_locat", s.dir)
             .prop("s_cmpnt", "neg")
             .prop("b_fsiz", "-5")
             .end();
       }},
      {"block shorter than its header", "short", 0x38,
       [&](stream_builder& b) {
         b.begin("S_IFREG")
             .prop("s_locat", s.dir)
             .prop("s_cmpnt", "short")
             .prop("b_00", "3")
             .raw({'0', '0', '0'})
             .end();
       }},
      {"corrupt compressed block", "lz", 0x38,
       [&](stream_builder& b) {
         bytes junk = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
         b.begin("S_IFREG")
             .prop("s_locat", s.dir)
             .prop("s_cmpnt", "lz")
             .prop("n_mtime", "1100000000")
             .block(0x01, 1000, junk)
             .end();
       },
       true},
      {"block expanding to another size", "size", 0x38,
       [&](stream_builder& b) {
         b.begin("S_IFREG")
             .prop("s_locat", s.dir)
             .prop("s_cmpnt", "size")
             .prop("n_mtime", "1100000000")
             .block(0x00, 500, text_bytes(100))
             .end();
       },
       true},
      {"component climbing out", "..", 0x38,
       [&](stream_builder& b) {
         b.begin("S_IFREG")
             .prop("s_locat", s.dir + "/sub")
             .prop("s_cmpnt", "..")
             .binary("b_fsiz", text_bytes(10))
             .end();
       }},
      {"location climbing out", "x", 0x38,
       [&](stream_builder& b) {
         b.begin("S_IFREG")
             .prop("s_locat",
                   s.dir + "/../" + outside.substr(outside.rfind('/') + 1))
             .prop("s_cmpnt", "x")
             .binary("b_fsiz", text_bytes(10))
             .end();
       }},
      {"component past 255", std::string(300, 'c'), 0x38,
       [&](stream_builder& b) {
         b.begin("S_IFREG")
             .prop("s_locat", s.dir)
             .prop("s_cmpnt", std::string(300, 'c'))
             .binary("b_fsiz", text_bytes(10))
             .end();
       }},
      {"destination past 1023", std::string(100, 'l'), 0x38,
       [&](stream_builder& b) {
         b.begin("S_IFREG")
             .prop("s_locat", s.dir + "/" + std::string(1020, 'l'))
             .prop("s_cmpnt", "y")
             .binary("b_fsiz", text_bytes(10))
             .end();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stream_builder b;
    c.bad(b);
    plain_file(b, s.dir, "good", random_bytes(2000, 4));
    ::unlink(s.at("good").c_str());
    auto rep = s.run(b.data(), {{"s_rstcr", "75"}});
    bool found = false;
    for (const auto& [name, e] : rep) {
      if (name.find(c.name) != std::string::npos) {
        EXPECT_EQ(e.first, c.code) << e.second;
        found = true;
      }
    }
    EXPECT_TRUE(found) << "no report entry";
    // What was written of a file whose data failed is as old as can be, so
    // that a later restore replaces it rather than keep it as the whole.
    if (c.partial) {
      struct stat st {};
      ASSERT_EQ(::stat(s.at(c.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, 0);
    }
    EXPECT_TRUE(read_file(s.at("good")) == random_bytes(2000, 4));
    EXPECT_EQ(rep.count(s.at("good")), 0u);
  }
  // Nothing was written outside the destination.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_FALSE(std::filesystem::exists(s.at("x")));

  // A count larger than what follows: the file is reported when the stream
  // ends inside it.
  stream_builder b;
  b.begin("S_IFREG")
      .prop("s_locat", s.dir)
      .prop("s_cmpnt", "cut")
      .prop("b_fsiz", "100000")
      .raw(text_bytes(50));
  auto rep = s.run(b.data(), {{"s_rstcr", "75"}});
  EXPECT_EQ(rep.count(s.at("cut")), 1u);
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(RestoreStream, AFileThatCannotBeWrittenIsReportedWithTheReason) {
  // Past a file-size limit, with SIGXFSZ ignored, a write fails with EFBIG
  // as it fails with ENOSPC on a full disk.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &old), 0);
  session s;
  (void)::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_TRUE(s.started);
  const rlimit lim{4096, 4096};
  ASSERT_EQ(::prlimit(s.a.pid(), RLIMIT_FSIZE, &lim, nullptr), 0);
  stream_builder b;
  plain_file(b, s.dir, "big", random_bytes(10000, 5));
  plain_file(b, s.dir, "small", text_bytes(100));
  const auto rep = s.run(b.data(), {{"s_rstcr", "75"}});
  ASSERT_EQ(rep.count(s.at("big")), 1u);
  const auto& [code, message] = rep.find(s.at("big"))->second;
  EXPECT_EQ(code, 0x38);
  EXPECT_EQ(message, std::strerror(EFBIG));
  // Left with what fitted and the time 0; the next file is whole.
  struct stat st {};
  ASSERT_EQ(::stat(s.at("big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(st.st_mtime, 0);
  EXPECT_TRUE(read_file(s.at("small")) == text_bytes(100));
  ASSERT_EQ(::stat(s.at("small").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1100000000);
  EXPECT_EQ(s.a.finish(), 0);
}

TEST(RestoreStream, ObjectCommandAndUnfinishedRecord) {
  session s;
  ASSERT_TRUE(s.started);
  stream_builder b;
  // An object's data goes to the standard input of its restore command.
  b.begin("S_IFOBJ")
      .prop("s_locat", s.dir)
      .prop("s_cmpnt", "obj")
      .prop("s_objrst", "cat > '" + s.at("objout") + "'")
      .flag("u_bdata")
      .raw({5})
      .raw(text_bytes(5))
      .end();
  // A record cut short by the next one is reported, not finalised.
  b.begin("S_IFREG")
      .prop("s_locat", s.dir)
      .prop("s_cmpnt", "unfinished")
      .prop("n_mode", "33152")
      .binary("b_fsiz", text_bytes(20));
  plain_file(b, s.dir, "good", text_bytes(30));
  auto rep = s.run(b.data(), {{"s_rstcr", "2"}});
  EXPECT_TRUE(read_file(s.at("objout")) == text_bytes(5));
  ASSERT_EQ(rep.count(s.at("unfinished")), 1u);
  EXPECT_EQ(rep.find(s.at("unfinished"))->second.first, 0x38);
  struct stat st;
  ASSERT_EQ(::stat(s.at("unfinished").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~restore_mask());
  ASSERT_EQ(::stat(s.at("good").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(s.a.finish(), 0);
}

}  // namespace
}  // namespace qvs::rsttest
