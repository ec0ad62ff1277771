// The helper's process and tag protocol: starting and stopping it, every
// reader and writer, listings, time limits and helpers that misbehave.
// Helpers here are small shell scripts; the stand-in has its own tests.

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "lib/xlist.h"
#include "lib/xmalloc.h"
#include "tests/notes/notes_fixture.h"

namespace qvs::notestest {
namespace {

using clock_type = std::chrono::steady_clock;

const char* nom(xelem* e) {
  char** v = e != nullptr ? xgetprop(e, "NOM") : nullptr;
  return v != nullptr ? *v : "(none)";
}

// A helper that greets, answers the listing command with `cmd_answer`, and
// the name that follows with `answer`, one line each; with `die` it ends
// right after.
std::string list_helper(const std::string& cmd_answer,
                        const std::vector<std::string>& answer, bool die) {
  std::string s =
      "echo '<OK>'\n"
      "while IFS= read -r line; do\n"
      "  case \"$line\" in\n"
      "    '<CMD><LIST>') printf '%s\\n' '" +
      cmd_answer +
      "' ;;\n"
      "    '<ARG>'*) printf '%s\\n'";
  for (const std::string& l : answer) s += " '" + l + "'";
  s += die ? "; exit 3" : "";
  s += " ;;\n"
       "    '<CMD><END>') exit 0 ;;\n"
       "  esac\n"
       "done\n";
  return s;
}

struct owned_list {
  xlist* l = newlist();
  ~owned_list() { (void)freelist(l); }
};

TEST_F(NotesTest, Listings) {
  struct Case {
    const char* what;
    std::string cmd_answer;
    std::vector<std::string> answer;
    bool die;
    int rc;
    std::vector<std::string> names;  // NOM of the elements, in list order
    const char* dirprop;             // list property DIR, or null
    bool helper_kept;                // the same helper serves the next one
  };
  const Case cases[] = {
      {"two elements come out in reverse order",
       "<OK>",
       {"<LIST>", "<ELEM>", "<EPROP>NOM", "<EVAL>first.nsf", "</ELEM>",
        "<ELEM>", "<EPROP>NOM", "<EVAL>second.nsf", "</ELEM>", "</LIST>"},
       false,
       LIST_OK,
       {"second.nsf", "first.nsf"},
       nullptr,
       true},
      {"a list property",
       "<OK>",
       {"<LIST>", "<LPROP>DIR", "<LVAL>Lotus_Notes:/mail", "</LIST>"},
       false,
       LIST_OK,
       {},
       "Lotus_Notes:/mail",
       true},
      {"properties before the first element and unknown tags are skipped",
       "<OK>",
       {"<LIST>", "<EPROP>NOM", "<EVAL>stray", "<WHAT>", "<ELEM>", "<EPROP>NOM",
        "<EVAL>a.nsf", "</LIST>"},
       false,
       LIST_OK,
       {"a.nsf"},
       nullptr,
       true},
      {"an error on the listing command is no Notes object",
       "<ERROR>no such directory",
       {"unused"},
       false,
       NOT_OBJECT,
       {},
       nullptr,
       true},
      {"an error inside the list",
       "<OK>",
       {"<LIST>", "<ELEM>", "<ERROR>database server down"},
       false,
       LIST_ERROR,
       {},
       nullptr,
       true},
      {"the helper dies in the middle of the list",
       "<OK>",
       {"<LIST>", "<ELEM>", "<EPROP>NOM"},
       true,
       LIST_ERROR,
       {},
       nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)close_notes_module();
    start_module();
    script(list_helper(c.cmd_answer, c.answer, c.die));
    owned_list out;
    EXPECT_EQ(get_notes("Lotus_Notes:/mail", out.l), c.rc);
    const pid_t first = helper_pid();
    if (c.rc == LIST_OK) {
      xelem* e = xfirstelm(out.l);
      for (const std::string& n : c.names) {
        EXPECT_EQ(nom(e), n);
        e = xnextelm(e);
      }
      EXPECT_EQ(e, nullptr);
      char** d = xlgetprop(out.l, "DIR");
      if (c.dirprop != nullptr) {
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(*d, c.dirprop);
      } else {
        EXPECT_EQ(d, nullptr);
      }
    }
    if (c.helper_kept) {
      EXPECT_GT(first, 0);
      owned_list again;
      EXPECT_EQ(get_notes("Lotus_Notes:/mail", again.l), c.rc);
      EXPECT_EQ(helper_pid(), first);
    } else {
      EXPECT_EQ(first, 0) << "a helper that died is no longer running";
    }
  }
  EXPECT_TRUE(logged("got error Lotus_Notes:/mail => no such directory"));
  EXPECT_TRUE(logged("tofreadlist: received error Breaking ..."));
  EXPECT_TRUE(logged("tofreadlist:WARNING =>Unknown KEYWORD: <WHAT>"));
}

TEST_F(NotesTest, NameOutsideTheVolumeIsNoObject) {
  script("exit 1\n");
  owned_list out;
  EXPECT_EQ(get_notes("/home/mail", out.l), NOT_OBJECT);
  EXPECT_EQ(helper_pid(), 0) << "no helper started for it";
}

// A helper that never greets: every request gives up after NOTES_TIMEOUT,
// and the helper does not stay behind, not even as a zombie.
TEST_F(NotesTest, HelperThatNeverGreets) {
  ::setenv("NOTES_TIMEOUT", "1", 1);
  start_module();
  EXPECT_EQ(g_notes.answer_timeout, 1);
  EXPECT_EQ(g_notes.endbackup_timeout, 1);
  script("exec sleep 60\n");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto t0 = clock_type::now();
    owned_list out;
    EXPECT_EQ(get_notes("Lotus_Notes:/", out.l), LIST_ERROR);
    const double s =
        std::chrono::duration<double>(clock_type::now() - t0).count();
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 10.0);
    EXPECT_EQ(helper_pid(), 0);
    EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD)
        << "a child of the agent is left";
  }
  EXPECT_TRUE(logged("tofreadlist: Timeout occured"));
  EXPECT_TRUE(logged("main error need to stop Notes process"));
  EXPECT_TRUE(logged("can't start Lotus Notes agent"));
  char* copy = request_backup_notes("Lotus_Notes:/a.nsf");
  EXPECT_EQ(copy, nullptr);
  EXPECT_STREQ(g_bkp.bkpmessage.c_str(), "Can't start Lotus Notes agent");
}

TEST_F(NotesTest, DefaultTimeLimits) {
  EXPECT_EQ(g_notes.answer_timeout, 90);
  EXPECT_EQ(g_notes.endbackup_timeout, 200);
  ::setenv("NOTES_TIMEOUT", "abc", 1);
  start_module();
  EXPECT_EQ(g_notes.answer_timeout, 90);
}

TEST_F(NotesTest, HelperNotExecutable) {
  const std::string p = script("echo '<OK>'\n");
  ::chmod(p.c_str(), 0644);
  owned_list out;
  EXPECT_EQ(get_notes("Lotus_Notes:/", out.l), LIST_ERROR);
  EXPECT_TRUE(logged("Canexec return false for: " + p));
  EXPECT_EQ(helper_pid(), 0);
}

TEST_F(NotesTest, HelperNotRegistered) {
  (void)dir_.write("kdq/services", "OTHER /bin/true true\n");
  EXPECT_EQ(fork_notes_process(), RETNON);
  EXPECT_EQ(helper_pid(), 0);
}

TEST(NotesCanexec, ExecuteBitOfTheRightClass) {
  temp_dir d;
  const std::string f = d.write("prog", "#!/bin/sh\n");
  struct Case {
    const char* what;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool ok;
  };
  // The file belongs to root:root (the tests run as root) or to whoever
  // runs them: use its own owner and group.
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  const uid_t own = st.st_uid == 0 ? 0 : st.st_uid;
  const uid_t other = 4242;
  const gid_t grp = st.st_gid, othergrp = 4243;
  const Case cases[] = {
      {"owner with x", 0700, own == 0 ? other + 1 : own, grp, false},
      {"other user, only owner x", 0700, other, othergrp, false},
      {"other user, other x", 0701, other, othergrp, true},
      {"group member, group x", 0710, other, grp, true},
      {"group member, only other x", 0701, other, grp, false},
      {"super-user, any x", 0001, 0, othergrp, true},
      {"super-user, no x", 0644, 0, grp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    EXPECT_EQ(canexec(f.c_str(), c.uid, c.gid) != 0, c.ok);
  }
  ASSERT_EQ(::chmod(f.c_str(), 0700), 0);
  EXPECT_NE(canexec(f.c_str(), st.st_uid, st.st_gid), 0) << "its owner";
  EXPECT_EQ(canexec(d.c_str(), 0, 0), 0) << "a directory";
  EXPECT_EQ(canexec(d.sub("none").c_str(), 0, 0), 0);
}

// The writers' lines, byte for byte, and a list that goes out with
// send_liste and comes back through tofreadlist.
TEST_F(NotesTest, WritersAndListRoundTrip) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::FILE* w = ::fdopen(p[1], "w");
  std::FILE* r = ::fdopen(p[0], "r");
  ASSERT_NE(w, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(send_cmd(w, "<LIST>"), RETOUI);
  EXPECT_EQ(send_arg(w, "Lotus_Notes:/a b"), RETOUI);
  EXPECT_EQ(send_error(w, nullptr), RETOUI);
  EXPECT_EQ(send_error(w, "bad"), RETOUI);
  EXPECT_EQ(send_ok(w), RETOUI);
  EXPECT_EQ(send_end(w), RETOUI);
  const char* expect[] = {"<CMD><LIST>",
                          "<ARG>Lotus_Notes:/a b",
                          "<ERROR>Unknown error",
                          "<ERROR>bad",
                          "<OK>",
                          "<END>"};
  for (const char* e : expect) {
    const char* got = getstring(NOTES_LINE_MAX, r);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, e);
  }

  owned_list src;
  ASSERT_NE(xlmodprop(src.l, "DIR", "Lotus_Notes:/"), nullptr);
  for (const char* n : {"one.nsf", "two.nsf"}) {
    xelem* e = xaddelem(src.l);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(xputprop(e, "NOM", xmstrdup(n).release()), nullptr);
    ASSERT_NE(xputprop(e, "TYPE", xmstrdup("DB").release()), nullptr);
  }
  ASSERT_EQ(send_liste(w, src.l), RETOUI);
  g_notes.input = r;
  owned_list back;
  ASSERT_EQ(tofreadlist(back.l, 5), RETOUI);
  char** d = xlgetprop(back.l, "DIR");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(*d, "Lotus_Notes:/");
  // Elements and their properties are put at the head as they arrive: both
  // come back in the reverse of the order sent.
  xelem* e = xfirstelm(back.l);
  EXPECT_STREQ(nom(e), "one.nsf");
  EXPECT_STREQ(nom(xnextelm(e)), "two.nsf");
  EXPECT_STREQ(e->props->name, "NOM");
  std::fclose(w);
  g_notes.input = nullptr;
  std::fclose(r);
}

// Lines up to 1023 characters are read; a longer one, a NUL, or the end of
// the stream in the middle of a line are refused.
TEST_F(NotesTest, LineLimits) {
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    const char* logged;
  };
  const Case cases[] = {
      {"1023 characters", std::string(1023, 'a') + "\n", true, nullptr},
      {"1024 characters", std::string(1024, 'a') + "\n", false,
       "getstring: Too much data"},
      {"2000 characters", std::string(2000, 'a') + "\n", false,
       "getstring: Too much data"},
      {"a NUL", std::string("<OK>\0\n", 6), false, "getstring: Bad end"},
      {"no newline at the end", "<OK>", false, "getstring: Bad end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    std::rewind(f);
    const char* got = getstring(NOTES_LINE_MAX, f);
    EXPECT_EQ(got != nullptr, c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(got), c.bytes.substr(0, c.bytes.size() - 1));
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(logged(c.logged));
    }
    std::fclose(f);
  }
  // A helper whose greeting is 2000 characters long is not started.
  script("printf '%2000s\\n' x\nexec sleep 60\n");
  EXPECT_EQ(fork_notes_process(), RETNON);
  EXPECT_EQ(helper_pid(), 0);
  EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

// The readers tell the answers apart.
TEST_F(NotesTest, Readers) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs(
      "<OK>\n<ERROR>disk full\n<ARG>/tmp/copy\n<ERROR>locked\n<CMD><END>\n"
      "<ARG>not a code\n<OK>\n",
      f);
  std::rewind(f);
  g_notes.input = f;
  int code = 0;
  notes_msg msg;
  EXPECT_EQ(tofreadcode(&code, &msg, 5), RETOUI);
  EXPECT_EQ(code, NOTES_CODE_OK);
  EXPECT_EQ(tofreadcode(&code, &msg, 5), RETOUI);
  EXPECT_EQ(code, NOTES_CODE_ERROR);
  EXPECT_STREQ(msg.c_str(), "disk full");
  notes_line text;
  EXPECT_EQ(tofreadarg(&text, 5), RETOUI);
  EXPECT_STREQ(text.c_str(), "/tmp/copy");
  EXPECT_EQ(tofreadarg(&text, 5), RETBREAK);
  EXPECT_STREQ(text.c_str(), "locked");
  EXPECT_EQ(tofreadcmd(&text, 5), RETOUI);
  EXPECT_STREQ(text.c_str(), "<END>");
  EXPECT_EQ(tofreadcode(&code, &msg, 5), RETNON);
  EXPECT_EQ(tofreadcmd(&text, 5), RETNON);
  EXPECT_EQ(tofreadcode(&code, &msg, 5), RETNON) << "end of the stream";
  g_notes.input = nullptr;
  std::fclose(f);
}

// A time limit leaves the caller's alarm and handler as they were.
int g_caller_alarms = 0;
void caller_handler(int) { ++g_caller_alarms; }

TEST_F(NotesTest, TimeLimitRestoresTheCallersAlarm) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::FILE* r = ::fdopen(p[0], "r");
  struct sigaction sa {
  }, old{};
  sa.sa_handler = caller_handler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  (void)::alarm(100);
  g_notes.input = r;
  int code = 0;
  EXPECT_EQ(tofreadcode(&code, nullptr, 1), RETNON);
  const unsigned left = ::alarm(0);
  EXPECT_GE(left, 95u);
  EXPECT_LE(left, 100u);
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGALRM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &caller_handler);
  EXPECT_EQ(g_caller_alarms, 0);
  (void)sigaction(SIGALRM, &old, nullptr);
  g_notes.input = nullptr;
  std::fclose(r);
  ::close(p[1]);
}

// At the end the helper is told to end, and reaped.
TEST_F(NotesTest, CloseEndsAndReapsTheHelper) {
  const std::string mark = dir_.sub("ended");
  script(
      "echo '<OK>'\n"
      "while IFS= read -r line; do\n"
      "  [ \"$line\" = '<CMD><END>' ] && { echo x > '" +
      mark +
      "'; exit 0; }\n"
      "done\n");
  ASSERT_EQ(fork_notes_process(), RETOUI);
  const pid_t pid = helper_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(fork_notes_process(), RETOUI) << "already running";
  EXPECT_EQ(helper_pid(), pid);
  EXPECT_EQ(close_notes_module(), RETOUI);
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(::access(mark.c_str(), F_OK), 0) << "<CMD><END> was sent";
}

// A helper that died leaves a dead pipe: writing to it fails without a
// signal, and the next request starts a new helper.
TEST_F(NotesTest, HelperThatDiedIsStartedAgain) {
  const std::string count = dir_.sub("starts");
  script("echo x >> '" + count + "'\necho '<OK>'\nexit 0\n");
  owned_list out;
  EXPECT_EQ(get_notes("Lotus_Notes:/", out.l), LIST_ERROR);
  EXPECT_EQ(get_notes("Lotus_Notes:/", out.l), LIST_ERROR);
  std::ifstream f(count);
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_EQ(s.str(), "x\nx\n");
  EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

}  // namespace
}  // namespace qvs::notestest
