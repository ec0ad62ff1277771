#pragma once
// What the Notes tests share: a services file that registers a helper, the
// log of this process in a file, and the module state reset around each
// test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "backup/listing.h"
#include "core/kdqvars.h"
#include "core/registry.h"
#include "lib/log.h"
#include "notes/agent.h"
#include "tests/support/temp_dir.h"

namespace qvs::notestest {

using testpeer::temp_dir;

inline const std::string standin_bin = std::string(QVS_BIN_DIR) + "/qvsnotes";

// True when `pid` is no child of this process any more (reaped, or never
// one): no zombie is left behind.
inline bool reaped(pid_t pid) {
  return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

class NotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_reset_for_tests();
    std::snprintf(g_log.dirorva, sizeof g_log.dirorva, "%s", dir_.c_str());
    g_log.pref = nullptr;
    (void)log_init(LOG_PRIVATE, "qvs", "QVS", "notestest", 0);
    (void)xlog_setlevel(60);
    (void)dir_.mkdir("kdq");
    ASSERT_TRUE(g_vars.dirkdq.assign(dir_.sub("kdq")));
    start_module();
  }
  void TearDown() override {
    (void)close_notes_module();
    ::unsetenv("NOTES_TIMEOUT");
    log_reset_for_tests();
  }
  // init_notes_module as start-up runs it (after the hooks).
  void start_module() {
    g_notes.pfngetserv = &rgetserv;
    (void)init_notes_module();
  }
  // Registers `program` (with its arguments) as the service NOTES.
  void register_helper(const std::string& program,
                       const std::string& args = "") {
    (void)dir_.write("kdq/services",
                     "NOTES " + program + " helper " + args + "\n");
  }
  // Writes an executable shell script and registers it.
  std::string script(const std::string& body) {
    const std::string p = dir_.write("helper.sh", "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    register_helper(p);
    return p;
  }
  std::string log_text() const {
    std::ifstream f(dir_.sub("log/notestest.lg1"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool logged(const std::string& text) const {
    return log_text().find(text) != std::string::npos;
  }
  pid_t helper_pid() const { return g_notes.slots[NOTES_SLOT].pid; }

  temp_dir dir_{"notes"};
};

}  // namespace qvs::notestest
