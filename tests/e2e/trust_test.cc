// qvsmaster with archives it must not trust, and agents that do not end
// well: commands carried by object records, records of several source
// hosts under --to, a check that fails before anything is written, an
// agent that dies in the middle of a file or crashes.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codec/checksum.h"
#include "tests/e2e/e2e.h"

namespace qvs::e2e {
namespace {

namespace fs = std::filesystem;

// A record: its properties as they travel, then the checksum the agent
// computes (Fletcher, the default).
std::string record(const std::string& body) {
  chksum_acc acc;
  chksum_start(acc, CHKSUM_FLETCHER);
  chksum_add(acc, body.data(), body.size());
  return body +
         bytes_of({"n_cksum", chksum_text(acc, CHKSUM_FLETCHER).c_str()});
}

// A regular file of `host` at dir/name holding "hello".
std::string file_record(const std::string& host, const std::string& dir,
                        const std::string& name) {
  return record(bytes_of({"s_abxvz_ftype", "S_IFREG", "s_host", host.c_str(),
                          "s_locat", dir.c_str(), "s_cmpnt", name.c_str(),
                          "n_mode", "420", "b_00", "10"}) +
                "00005hello");
}

// An object at dir/name whose restore runs `command` with the data
// ("hello") on its standard input.
std::string object_record(const std::string& dir, const std::string& name,
                          const std::string& command) {
  return record(bytes_of({"s_abxvz_ftype", "S_IFOBJ", "s_host", "alpha",
                          "s_locat", dir.c_str(), "s_cmpnt", name.c_str(),
                          "s_objrst", command.c_str(), "u_bdata"}) +
                std::string("\x05hello", 6));
}

TEST(QvsMasterTrust, CommandsOfAnArchiveRunOnlyWhenAllowed) {
  temp_dir d;
  const std::string root = d / "root", marker = d / "ran";
  fs::create_directories(d / "in");
  const std::string arc = d / "obj.qvs";
  write_bytes(arc,
              archive_around({file_record("alpha", d / "in", "before"),
                              object_record(d / "in", "obj", "cat > " + marker),
                              file_record("alpha", d / "in", "after")}));
  run_result r = run_master(d.path(), {"verify", "-f", arc});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "1 with a restore command")) << r.out;
  r = run_master(d.path(), {"list", "-v", "-f", arc});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "[restore runs command: cat > " + marker + "]"))
      << r.out;
  EXPECT_TRUE(contains(r.err, "1 record holds a command")) << r.err;

  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* says;
    bool before_restored;  // the file ahead of the object
  };
  const Case cases[] = {
      {"streamed: stops ahead of the object",
       {},
       "restore stopped there",
       true},
      {"checked first", {"--check-first"}, "nothing restored", false},
      {"under --to", {"--to", d / "out"}, "nothing restored", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(d / "in");
    fs::create_directories(d / "in");
    std::vector<std::string> args = {"restore", "-f", arc, "--root", root};
    args.insert(args.end(), c.options.begin(), c.options.end());
    r = run_master(d.path(), args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_TRUE(contains(r.err, "--allow-commands")) << r.err;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(fs::exists(d / "in/before"), c.before_restored);
    EXPECT_FALSE(fs::exists(d / "in/after"));
    EXPECT_FALSE(fs::exists(d / "out"));
  }
  // Asked for, the command runs: the archive above was a real threat.
  r = run_master(d.path(),
                 {"restore", "-f", arc, "--root", root, "--allow-commands"});
  EXPECT_LT(r.status, 2) << r.out << r.err;
  EXPECT_EQ(read_text(marker), "hello");
  EXPECT_EQ(read_text(d / "in/after"), "hello");
}

TEST(QvsMasterTrust, EverySourceHostStaysUnderTo) {
  temp_dir d;
  const std::string orig = d / "orig", out = d / "out";
  const std::string arc = d / "hosts.qvs";
  // The source host changes between records; a record before any host
  // has the empty one.
  const std::string nohost =
      record(bytes_of({"s_abxvz_ftype", "S_IFREG", "s_locat", orig.c_str(),
                       "s_cmpnt", "c", "n_mode", "420", "b_00", "10"}) +
             "00005hello");
  // A location that is not absolute matches no rule.
  const std::string escape = file_record("beta", "escape", "r");
  write_bytes(arc, archive_around({nohost, file_record("alpha", orig, "a"),
                                   escape, file_record("beta", orig, "b")}));
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "checked first" : "streamed");
    fs::remove_all(out);
    std::vector<std::string> args = {"restore", "-f",     arc,       "--to",
                                     out,       "--root", d / "root"};
    if (check) args.push_back("--check-first");
    const run_result r = run_master(d.path(), args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Not restored (1)")) << r.out;
    for (const char* f : {"a", "b", "c"}) {
      SCOPED_TRACE(f);
      EXPECT_EQ(read_text(out + orig + "/" + f), "hello");
      EXPECT_FALSE(fs::exists(orig + "/" + f));
    }
    EXPECT_FALSE(fs::exists(d / "escape"));
    EXPECT_FALSE(fs::exists(out + "/escape"));
  }
}

TEST(QvsMasterTrust, AFailedCheckWritesNothing) {
  temp_dir d;
  const std::string orig = d / "orig";
  fs::create_directories(orig);
  // Sound frames around a record whose checksum does not add up: the
  // digests pass, verify does not.
  std::string bad = file_record("alpha", orig, "a");
  bad[bad.size() - 2] = bad[bad.size() - 2] == '1' ? '2' : '1';
  const std::string arc = d / "bad.qvs";
  write_bytes(arc, archive_around({file_record("alpha", orig, "first"), bad}));
  run_result r = run_master(d.path(), {"verify", "-f", arc});
  EXPECT_EQ(r.status, 1) << r.out;
  r = run_master(d.path(),
                 {"restore", "-f", arc, "--check-first", "--root", d / "root"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "checksum")) << r.err;
  EXPECT_TRUE(contains(r.err, "nothing restored")) << r.err;
  EXPECT_FALSE(fs::exists(orig + "/first"));
  EXPECT_FALSE(fs::exists(orig + "/a"));
}

// An agent program that runs the real agent under a shell prelude.
std::string agent_script(const temp_dir& d, const std::string& prelude) {
  const std::string path = d / "agent.sh";
  write_bytes(path,
              "#!/bin/sh\n" + prelude + "\nexec " QVS_BIN_DIR "/qvs \"$@\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(QvsMasterTrust, AnAgentThatDiesInAFileIsReported) {
  temp_dir d;
  const std::string tree = d / "tree", root = d / "root";
  fs::create_directories(tree);
  write_bytes(tree + "/small", "small\n");
  write_bytes(tree + "/big", random_bytes(3 << 20, 3));
  const std::string arc = d / "t.qvs";
  ASSERT_EQ(run_master(d.path(), {"backup", tree, "-f", arc, "--root", root,
                                  "--compress", "none"})
                .status,
            0);
  // The agent may write 1 MiB per file: the big one kills it (SIGXFSZ) in
  // the middle of its data.
  const std::string agent = agent_script(d, "ulimit -f 1024");
  const run_result r =
      run_master(d.path(), {"restore", "-f", arc, "--to", d / "out", "--root",
                            root, "--agent", agent});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "the agent was killed (SIGXFSZ")) << r.err;
  EXPECT_TRUE(contains(r.out, "Left incomplete or not restored")) << r.out;
  EXPECT_TRUE(contains(r.out, "  " + tree + "/big")) << r.out;
}

TEST(QvsMasterTrust, AnAgentCrashIsNamedAsOne) {
  temp_dir d;
  // The agent is hit while it serves a request; its handler logs the crash
  // and ends it by the same signal, so that the master sees a crash.
  const std::string agent = agent_script(d, "(sleep 0.5; kill -SEGV $$) &");
  const run_result r = run_master(
      d.path(),
      {"exec", "--root", d / "root", "--agent", agent, "--", "sleep 3"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "the agent crashed (SIGSEGV")) << r.err;
  EXPECT_TRUE(contains(read_text(d / "root/log/qvs.lg1"),
                       "Crashed on signal 11 (SIGSEGV)"));
}

}  // namespace
}  // namespace qvs::e2e
