/*
 * Tests the key module: the checksum of a key text, the parsing of key files, the refusal of files
 * that are not small regular files, the per-path tree list, and finding a key by its checksum. The
 * fixture points the application directory at a fresh temporary one and resets the module before
 * and after each test, so keys and trees cached by one test never reach another. Each test writes
 * key files and cryptree.zeb under that directory, then calls readkey, iscrypttree or
 * get_crypt_key and checks the return code, the key text and the algorithm type.
 */
#include "codec/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/kdqvars.h"
#include "lib/log.h"
#include "tests/support/temp_dir.h"

namespace qvs {
namespace {

namespace fs = std::filesystem;

// A temporary application directory; the module starts afresh.
class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    // Saved so that TearDown can restore the process-wide value that the other tests rely on.
    saved_appdir_ = std::string(g_vars.dirapplic.view());
    // assign reports failure, for instance when the path does not fit, and a failed assign would
    // leave the tests reading the real application directory.
    ASSERT_TRUE(g_vars.dirapplic.assign(dir_ + "/app"));
    fs::create_directory(dir_ + "/app");
    // Drops any key or tree list loaded before this test, so the files written below are read
    // afresh.
    end_crypt_keys();
  }
  void TearDown() override {
    end_crypt_keys();
    (void)g_vars.dirapplic.assign(saved_appdir_);
  }
  // Paths are relative to the temporary directory. Parent directories are created first, so names
  // such as "app/..." or "d1/..." work. chmod sets the exact mode after writing, whatever the
  // umask.
  std::string write(const std::string& rel, const std::string& text,
                    mode_t mode = 0600) {
    const std::string path = dir_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  // Declared before dir_ so it is constructed first; dir_ is initialised from its path.
  testpeer::temp_dir tmp_{"keys"};
  std::string dir_ = tmp_.path();
  std::string saved_appdir_;
};

TEST(CryptCksum, SignedBytesShiftedLeft) {
  struct Case {
    const char* text;
    std::int32_t cksum;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 194},
      {"abc", 582},
      {"\xff", -2},  // a byte above 127 counts as negative
      {"\x80"
       "a",
       static_cast<std::int32_t>(0xFFFFFEC2u)},
  };
  end_crypt_keys();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(get_crypt_cksum(c.text), c.cksum);
    EXPECT_EQ(get_crypt_cksum(c.text), c.cksum);  // again, from the table
  }
  // After the table is freed, the checksum must still come out the same, now computed again.
  free_crypt_tab();
  EXPECT_EQ(get_crypt_cksum("abc"), 582);
  end_crypt_keys();
}

TEST_F(KeysTest, KeyFileLineFormats) {
  const std::string k63(63, 'k'), k64(64, 'q'), l200(200, 'x');
  struct Case {
    const char* what;
    std::string text;
    int rc;
    std::string key;
    int type;
  };
  // Taken together, these cases show the rules: 1 or FISH means Blowfish and 2 or DES means DES.
  // The key must be a non-empty double-quoted text of at most 63 characters, followed only by
  // blanks or a comment. Any line that fails is skipped and reading goes on.
  const Case cases[] = {
      {"digit 1 is Blowfish", "1 \"abc\"\n", RETOUI, "abc", FISH_CRYPT},
      {"blanks, tab, comment", "  DES\t\"k e y\" # mine\n", RETOUI, "k e y",
       DES_CRYPT},
      {"trailing blanks, no newline", "FISH \"x\"   ", RETOUI, "x", FISH_CRYPT},
      {"algorithm 3 skipped, DES used", "3 \"a\"\n2 \"b\"\n", RETOUI, "b",
       DES_CRYPT},
      {"single quotes do not match", "1 'abc'\n", RETNON, "", NO_CRYPT},
      {"empty key does not match", "1 \"\"\n", RETNON, "", NO_CRYPT},
      {"text after the key", "1 \"abc\" extra\n", RETNON, "", NO_CRYPT},
      {"digit 0 does not match", "0 \"abc\"\n", RETNON, "", NO_CRYPT},
      {"bad lines before a good one", "\n# c\nDESX \"a\"\n2 \"ok\"\n", RETOUI,
       "ok", DES_CRYPT},
      {"63 characters", "1 \"" + k63 + "\"\n", RETOUI, k63, FISH_CRYPT},
      {"64 characters refused", "1 \"" + k64 + "\"\n2 \"short\"\n", RETOUI,
       "short", DES_CRYPT},
      {"overlong line skipped whole",
       "1 \"" + l200 + "\"\n2 \"" + l200 + "\" 1 \"cut\"\n2 \"after\"\n",
       RETOUI, "after", DES_CRYPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string f = write("k", c.text);
    cryptkey_buf key;
    int type = -1;
    // With test mode off and checksum 0, the first line that matches is taken.
    EXPECT_EQ(readkey(f.c_str(), key, &type, false, 0), c.rc);
    EXPECT_EQ(std::string(key.view()), c.key);
    // On failure the type is set to NO_CRYPT rather than left at -1, and the key stays empty.
    EXPECT_EQ(type, c.type);
  }
  cryptkey_buf key;
  int type = -1;
  EXPECT_EQ(readkey((dir_ + "/absent").c_str(), key, &type, false, 0), RETNON);
  EXPECT_EQ(type, NO_CRYPT);
}

// Key files sit in directories users own: a FIFO, a directory or a huge
// file under the name is refused at once, never waited on or read through.
TEST_F(KeysTest, OnlySmallRegularKeyFilesAreRead) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = dir_ + "/adir";
  fs::create_directory(dir);
  const std::string big =
      write("big", "1 \"abc\"\n" + std::string(CRYPT_FILE_MAX, '#'));
  const std::string ok = write("ok", "1 \"abc\"\n" + std::string(1000, '#'));
  for (const std::string& f : {fifo, dir, big}) {
    SCOPED_TRACE(f);
    cryptkey_buf key;
    int type = 0;
    // A FIFO with no writer would block an open or a read, so it must be refused without being
    // opened for reading.
    EXPECT_EQ(readkey(f.c_str(), key, &type, false, 0), RETNON);
  }
  cryptkey_buf key;
  int type = 0;
  EXPECT_EQ(readkey(ok.c_str(), key, &type, false, 0), RETOUI);
}

TEST_F(KeysTest, TestModePassesOverOtherChecksums) {
  const std::string f = write("k", "1 \"first\"\n2 \"second\"\n1 \"third\"\n");
  cryptkey_buf key;
  int type = 0;
  // In test mode, lines whose key has another checksum are passed over: "first" is skipped and
  // "second" is returned with its own type.
  ASSERT_EQ(readkey(f.c_str(), key, &type, true, get_crypt_cksum("second")),
            RETOUI);
  EXPECT_EQ(std::string(key.view()), "second");
  EXPECT_EQ(type, DES_CRYPT);
  EXPECT_EQ(readkey(f.c_str(), key, &type, true, get_crypt_cksum("fourth")),
            RETNON);
}

// A key file that others may read is still used (the master relies on the
// encryption going on), but the log names it.
TEST_F(KeysTest, KeyFileReadableByOthersIsNamedInTheLog) {
  struct Case {
    mode_t mode;
    bool warned;
  };
  // Group read (0640) and others read (0604) both warn. Owner-only modes, including read-only
  // 0400, do not.
  const Case cases[] = {
      {0600, false}, {0640, true}, {0604, true}, {0400, false}};
  ASSERT_EQ(log_init(LOG_PRIVATE, "keys", "QVSKEYSTEST", "keys", 1), 0);
  // Sets the log level high enough that the warning reaches stderr, where it is captured.
  xlog_setlevel(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string f = write("key", "1 \"abc\"\n", c.mode);
    ::testing::internal::CaptureStderr();
    cryptkey_buf key;
    int type = 0;
    EXPECT_EQ(readkey(f.c_str(), key, &type, false, 0), RETOUI);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(key.view()), "abc");
    EXPECT_EQ(err.find("may be read by other users") != std::string::npos,
              c.warned)
        << err;
    // The warning must contain the key file's path.
    EXPECT_EQ(err.find(f) != std::string::npos, c.warned);
  }
  log_reset_for_tests();
}

TEST_F(KeysTest, TreesSelectKeysByPath) {
  write("app/.cryptkey.zeb", "1 \"default key\"\n");
  const std::string own = write("own.key", "DES \"own key\"\n");
  write("app/cryptree.zeb",
        "/home\n"
        "# a comment line\n"
        "  /data   " +
            own +
            "   # own key file\n"
            "/nokey " +
            dir_ +
            "/absent.key\n"
            "/srv/\n"
            "bad line with blanks\n"
            "/opt\n"
            "/mnt\t#note\n");
  struct Case {
    const char* path;
    int rc;
    const char* key;
    int type;
  };
  // A bare path uses the application's default key, and a path followed by a file uses that file's
  // key. A match must end at a path separator, so "/home" does not cover "/homes", while "/srv/"
  // covers "/srv" itself. A line containing blanks is ignored, and a tree whose key file is
  // missing gives no key rather than the default.
  const Case cases[] = {
      {"/home", RETOUI, "default key", FISH_CRYPT},
      {"/home/a/b", RETOUI, "default key", FISH_CRYPT},
      {"/homes", RETNON, "", NO_CRYPT},
      {"/data/x", RETOUI, "own key", DES_CRYPT},
      {"/nokey/x", RETNON, "", NO_CRYPT},
      {"/srv/www", RETOUI, "default key", FISH_CRYPT},
      {"/srv", RETOUI, "default key", FISH_CRYPT},
      {"/opt/z", RETOUI, "default key", FISH_CRYPT},
      {"/mnt/q", RETOUI, "default key", FISH_CRYPT},
      {"/", RETNON, "", NO_CRYPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    cryptkey_buf key;
    int type = -1;
    EXPECT_EQ(iscrypttree(c.path, key, &type), c.rc);
    EXPECT_EQ(std::string(key.view()), c.key);
    EXPECT_EQ(type, c.type);
  }
}

TEST_F(KeysTest, RootTreeHoldsEveryPathAndMissingDefaultDropsLines) {
  // No default key file exists here, so the bare /home and /var lines cannot get a key. Only "/"
  // with its own key file stays, and it covers every path.
  write("app/cryptree.zeb",
        "/home\n/ " + write("r.key", "2 \"root\"\n") + "\n/var\n");
  for (const char* p : {"/home/a", "/var/x", "/etc/passwd"}) {
    SCOPED_TRACE(p);
    cryptkey_buf key;
    int type = 0;
    EXPECT_EQ(iscrypttree(p, key, &type), RETOUI);
    EXPECT_EQ(std::string(key.view()), "root");
    EXPECT_EQ(type, DES_CRYPT);
  }
  // The dropped lines are not kept in the tree list at all.
  EXPECT_EQ(g_keys.trees.size(), 1u);
}

TEST_F(KeysTest, NoTreeFileMeansNoEncryption) {
  cryptkey_buf key;
  int type = 0;
  EXPECT_EQ(iscrypttree("/home/a", key, &type), RETNON);
  EXPECT_TRUE(key.empty());
}

TEST_F(KeysTest, RestoreFindsKeyByChecksum) {
  write("app/.cryptkey.zeb", "1 \"app key\"\n");
  write("d1/.cryptkey.zeb", "2 \"dir key\"\n");
  write("app/cryptree.zeb", "/t " + write("t.key", "1 \"tree key\"\n") + "\n");
  struct Case {
    const char* what;
    std::string path;
    const char* key;
    const char* found;
  };
  // The key is found by checksum wherever it lives: in the .cryptkey.zeb next to the file, in the
  // application's key file, or in a tree's key file. A backslash is not taken as a separator, and
  // a path with no directory still resolves to the application key.
  const Case cases[] = {
      {"next to the file", dir_ + "/d1/f", "dir key", "dir key"},
      {"no key file in the directory", dir_ + "/d2/f", "app key", "app key"},
      {"directory key with another checksum", dir_ + "/d1/f", "app key",
       "app key"},
      {"from the tree list", dir_ + "/d2/f", "tree key", "tree key"},
      {"backslash directory", dir_ + "/d1\\f", "app key", "app key"},
      {"no directory part", "f", "app key", "app key"},
      {"nowhere", dir_ + "/d1/f", "lost key", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A null result means that no known key has this checksum.
    const char* k = get_crypt_key(c.path.c_str(), get_crypt_cksum(c.key));
    if (c.found == nullptr) {
      EXPECT_EQ(k, nullptr);
    } else {
      ASSERT_NE(k, nullptr);
      EXPECT_STREQ(k, c.found);
    }
  }
}

}  // namespace
}  // namespace qvs
