/*
 * Runs an external helper program as a child process over pipes and speaks a line protocol with
 * it, where each line is a tag (command, argument, ok, error, list markers) followed by text.
 * fork_notes_process starts the helper once and waits for its OK greeting; get_notes,
 * request_backup_notes and end_backup_notes then write commands to the slot's input stream and
 * read the answers with the tofread* readers. Those readers take lines from g_notes.input through
 * getstring, which fills the one shared g_notes.line buffer. Any answer that is missing, late or
 * carries an unexpected tag makes helper_lost stop the helper, so the next request starts a fresh
 * one instead of reading a stale reply. send_ok, send_liste and tofreadcmd write and read the
 * other direction of the same protocol.
 */
#include "notes/agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "backup/criteria.h"
#include "backup/listing.h"
#include "core/pref.h"
#include "lib/log.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"
#include "notes/walker.h"

extern char** environ;

namespace qvs {

constexpr int log_module = 3402;

// Shared by every function here: the helper slot, the stream answers are read from, the line
// buffer getstring fills, the time limits and the flags of an open request or backup.
constinit notes_state g_notes;

namespace {

// Longest wait for a helper told to end before it is killed.
constexpr int stop_wait_ms = 3000;

// Only sets a flag: the interrupted getc returns EOF with EINTR, and getstring reads
// g_notes.timeout to tell this alarm from any other signal.
void on_alarm(int) { g_notes.timeout = 1; }

// True when s begins with tag; an empty tag matches every s.
bool starts(const char* s, const char* tag) {
  return std::strncmp(s, tag, std::strlen(tag)) == 0;
}

// One protocol line, flushed.  SIGPIPE is held back while it is written: a
// helper that died gives a failed write, not a signal (the communication
// layer reads that signal as its own connection breaking).
int put_line(std::FILE* f, const char* tag, const char* text) {
  if (f == nullptr) return RETNON;
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // Records whether a SIGPIPE was already pending before the write, so that below only one raised
  // by this write is taken away.
  sigset_t pending;
  sigemptyset(&pending);
  (void)sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  (void)sigprocmask(SIG_BLOCK, &pipe_set, &old_set);
  const bool ok =
      std::fprintf(f, "%s%s\n", tag, text) >= 0 && std::fflush(f) == 0;
  if (!ok) {
    // Resets the stream's error flag, which stdio would otherwise keep set after this failure.
    std::clearerr(f);
    sigemptyset(&pending);
    (void)sigpending(&pending);
    // A SIGPIPE raised by this write stays pending while blocked; sigtimedwait with a zero timeout
    // takes it off the pending set, so restoring the old mask does not deliver it.
    if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{};
      (void)sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  (void)sigprocmask(SIG_SETMASK, &old_set, nullptr);
  return ok ? RETOUI : RETNON;
}

// Reads one line within `timeout` seconds (0: no limit).  The caller's alarm
// and handler are put back afterwards.
char* timed_line(int timeout) {
  if (g_notes.input == nullptr) return nullptr;
  if (timeout <= 0) return getstring(NOTES_LINE_MAX, g_notes.input);
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the read must give up
  g_notes.timeout = 0;
  (void)sigaction(SIGALRM, &sa, &old);
  // alarm returns the seconds left on any alarm the caller had armed; the new alarm replaces it
  // for the duration of the read.
  const time_t began = std::time(nullptr);
  const unsigned before = ::alarm(static_cast<unsigned>(timeout));
  char* s = getstring(NOTES_LINE_MAX, g_notes.input);
  (void)::alarm(0);
  (void)sigaction(SIGALRM, &old, nullptr);
  // Re-arms the caller's alarm with what remains of it, or with one second if the read took as
  // long or longer, so it still fires rather than being cancelled; e.g. before 10 and a read of 4
  // s gives alarm(6).
  if (before > 0) {
    const time_t spent = std::time(nullptr) - began;
    (void)::alarm(spent < static_cast<time_t>(before)
                      ? before - static_cast<unsigned>(spent)
                      : 1);
  }
  // A null line with the flag set means the alarm cut the read short; clearing the stream's flags
  // lets it be read again.
  if (s == nullptr && g_notes.timeout != 0) {
    std::clearerr(g_notes.input);
    (void)err_log(1, "tofreadlist: Timeout occured");
  }
  return s;
}

// Shell quoting of one word.
std::string quoted(const char* w) {
  // Single quotes stop the shell expanding anything; each embedded quote becomes close, escaped
  // quote, reopen, so it's becomes 'it'\''s'.
  std::string out = "'";
  for (const char* p = w; *p != '\0'; ++p) {
    if (*p == '\'')
      out += "'\\''";
    else
      out += *p;
  }
  return out + "'";
}

// What the helper wrote on its standard error goes to the log.
void drain_errors(notes_slot& s) {
  if (s.err == nullptr) return;
  char buf[512];
  const int fd = ::fileno(s.err);
  for (;;) {
    // extpopen made this descriptor non-blocking, so read returns -1 once nothing is waiting and
    // the loop ends instead of stalling; it also ends at end of file. One byte is kept back for
    // the terminating NUL.
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    if (n <= 0) return;
    buf[n] = '\0';
    KDLOG(40, 1, "Notes agent says: %s", buf);
  }
}

void close_streams(notes_slot& s) {
  // Collected before the error stream closes, so the helper's last output still reaches the log.
  drain_errors(s);
  for (std::FILE** f : {&s.to, &s.from, &s.err}) {
    if (*f != nullptr) std::fclose(*f);
    *f = nullptr;
  }
}

// Ends the helper of slot `s`: politely ("<CMD><END>", then a short wait)
// unless it is out of step, then killed; always reaped.
void stop_slot(notes_slot& s, bool polite) {
  if (!s.started) return;
  if (polite && s.to != nullptr) (void)send_cmd(s.to, NOTES_CMD_END);
  // Keeps the readers from using a stream that is about to be closed.
  if (g_notes.input == s.from) g_notes.input = nullptr;
  close_streams(s);
  if (s.pid > 0) {
    int st = 0;
    pid_t r = 0;
    // Polls every 10 ms, up to stop_wait_ms, for the helper to exit after END; without politeness
    // no wait is made and r stays 0.
    for (int waited = 0; polite && waited < stop_wait_ms; waited += 10) {
      r = ::waitpid(s.pid, &st, WNOHANG);
      if (r != 0) break;
      ::usleep(10000);
    }
    // Still running after the wait, or never waited for: killed, then reaped by a blocking waitpid
    // retried across signal interruptions.
    if (r == 0) {
      if (polite) KDLOG(20, 2, "Notes agent %d does not end: killed", s.pid);
      (void)::kill(s.pid, SIGKILL);
      while (::waitpid(s.pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // The reset clears started, so fork_notes_process starts a new helper on the next request, and
  // no backup is left open without its helper.
  s = notes_slot{};
  g_notes.backup_open = false;
}

// The helper did not answer in step (no line, a timeout, a line that is not
// the answer): whatever it says later would be taken for the answer to the
// next request, so it is stopped; the next request starts a fresh one.
void helper_lost() {
  KDLOG(10, 3, "Notes agent out of step: stopped");
  stop_slot(g_notes.slots[NOTES_SLOT], false);
}

void set_message(const char* text) {
  // The text is cut to the message's capacity before it is appended.
  notes_msg& m = g_bkp.bkpmessage;
  m.clear();
  (void)m.append(std::string_view(text).substr(0, m.capacity()));
}

std::FILE* helper_in() { return g_notes.slots[NOTES_SLOT].to; }

}  // namespace

int init_notes_module() {
  // The reset would drop pfngetserv, so it is saved and put back; everything else returns to its
  // defaults.
  const notes_getserv_fn getserv = g_notes.pfngetserv;
  g_notes = notes_state{};
  g_notes.pfngetserv = getserv;
  const int t = pref_int("NOTES_TIMEOUT", 0, 1, 24 * 3600);
  // A positive NOTES_TIMEOUT replaces both the answer limit and the end-of-backup limit; otherwise
  // the defaults of notes_state stay.
  if (t > 0) {
    g_notes.answer_timeout = t;
    g_notes.endbackup_timeout = t;
    KDLOG(50, 4, "Notes agent time limit %d s", t);
  }
  // Hands the backup module its entry points for this module's files and directories.
  g_bkp.pfninibknotesfil = &inibknotesfil;
  g_bkp.pfninibknotesdir = &inibknotesdir;
  return RETOUI;
}

int close_notes_module() {
  for (notes_slot& s : g_notes.slots) stop_slot(s, true);
  g_notes.input = nullptr;
  return RETOUI;
}

// Picks execute bits as the kernel does: the owner bit if user owns the file, else the group bit
// if group matches, else the other bit; root needs any one of them. -1 stands for the effective
// id, and only this one group is compared.
int canexec(const char* path, uid_t user, gid_t group) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode))
    return 0;
  if (user == static_cast<uid_t>(-1)) user = ::geteuid();
  if (group == static_cast<gid_t>(-1)) group = ::getegid();
  if (user == 0) return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (st.st_uid == user) return (st.st_mode & S_IXUSR) != 0;
  if (st.st_gid == group) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

pid_t extpopen(const char* command, std::FILE** to, std::FILE** from,
               std::FILE** err) {
  *to = nullptr;
  *from = nullptr;
  if (err != nullptr) *err = nullptr;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, er[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], er[0], er[1]})
      if (fd >= 0) ::close(fd);
  };
  // The pipes are close-on-exec so that the helper keeps only the ends dup2 copies; with err null
  // its standard error shares the output pipe.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      (err != nullptr && ::pipe2(er, O_CLOEXEC) != 0)) {
    pspace("Error creating pipes");
    close_all();
    return 0;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    pspace("Error can't fork process");
    close_all();
    return 0;
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies, and only on them.
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 ||
        ::dup2(err != nullptr ? er[1] : out[1], 2) < 0)
      ::_exit(128);
    // Nothing else reaches the helper, not even what the agent inherited.
    if (::close_range(3, ~0u, 0) != 0) {
      // Fallback when close_range is unavailable or fails.
      for (int fd = 3; fd < 1024; ++fd) (void)::close(fd);
    }
    ::execle("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr),
             environ);
    (void)err_log(2, "trying to fork '%s' error execlp (errno=%d)", command,
                  errno);
    ::_exit(128);
  }
  ::close(in[0]);
  ::close(out[1]);
  in[0] = out[1] = -1;
  // The error end is made non-blocking so drain_errors can read whatever is waiting without
  // stalling.
  if (err != nullptr) {
    ::close(er[1]);
    er[1] = -1;
    (void)::fcntl(er[0], F_SETFL, ::fcntl(er[0], F_GETFL) | O_NONBLOCK);
    *err = ::fdopen(er[0], "r");
    if (*err == nullptr) ::close(er[0]);
  }
  *to = ::fdopen(in[1], "w");
  if (*to == nullptr) ::close(in[1]);
  *from = ::fdopen(out[0], "r");
  if (*from == nullptr) ::close(out[0]);
  // The pid is returned even when an fdopen failed, so callers check each stream themselves.
  return pid;
}

int fork_notes_process() {
  notes_slot& s = g_notes.slots[NOTES_SLOT];
  // A helper already running is reused; the slot holds at most one.
  if (s.started) return RETOUI;
  path_buf program;
  char* argv[NOTES_MAXSERVARGS + 1] = {};
  // The hook fills program and argv and returns the argument count, argv[0] naming the program; a
  // negative count or a missing hook means no service.
  const int n = g_notes.pfngetserv != nullptr
                    ? g_notes.pfngetserv(NOTES_SERVICE, program, argv)
                    : -1;
  if (n < 0) {
    KDLOG(10, 5, "Bad end");
    return RETNON;
  }
  KDLOG(50, 6, "located service NOTES, pathname %s, numargs %d",
        program.c_str(), n);
  if (canexec(program.c_str(), static_cast<uid_t>(-1),
              static_cast<gid_t>(-1)) == 0) {
    KDLOG(10, 7, "Canexec return false for: %s", program.c_str());
    return RETNON;
  }
  // The program and its arguments (the first word names the program
  // itself); "exec" leaves no shell between the agent and the helper.
  std::string command = "exec " + quoted(program.c_str());
  // E.g. program /opt/h with argv {"h", "-v"} and n 2 gives: exec '/opt/h' '-v'.
  for (int i = 1; i < n && argv[i] != nullptr; ++i)
    command += " " + quoted(argv[i]);
  KDLOG(20, 8, "starting %s", command.c_str());
  // Built in a local slot and copied in only once extpopen succeeded, so a failed start leaves the
  // slot untouched.
  notes_slot ns;
  ns.pid = extpopen(command.c_str(), &ns.to, &ns.from, &ns.err);
  if (ns.pid == 0) return RETNON;
  ns.started = true;
  s = ns;
  if (s.to == nullptr) KDLOG(10, 9, "fpo error");
  if (s.from == nullptr) KDLOG(10, 10, "fpi error");
  if (s.to == nullptr || s.from == nullptr) {
    stop_slot(s, false);
    return RETNON;
  }
  g_notes.input = s.from;
  KDLOG(20, 11, "command started");
  int code = 0;
  notes_msg msg;
  // The helper must greet with an OK or ERROR line within answer_timeout; anything else means it
  // is out of step.
  if (tofreadcode(&code, &msg, g_notes.answer_timeout) != RETOUI) {
    KDLOG(10, 12, "main error need to stop Notes process");
    helper_lost();
    return RETNON;
  }
  if (code != NOTES_CODE_OK) {
    KDLOG(10, 13, "Notes agent refused to start: %s", msg.c_str());
    // It answered in step, so it is asked to end rather than killed.
    stop_slot(s, true);
    return RETNON;
  }
  drain_errors(s);
  return RETOUI;
}

int get_notes(const char* name, xlist* list) {
  // Only names containing NOTES_VOLUME belong to this module.
  if (name == nullptr || std::strstr(name, NOTES_VOLUME) == nullptr) {
    KDLOG(50, 14, "NOT_OBJECT");
    return NOT_OBJECT;
  }
  if (fork_notes_process() != RETOUI) {
    KDLOG(10, 15, "can't start Lotus Notes agent");
    return LIST_ERROR;
  }
  // The exchange is: the LIST command, a code, then the name as an argument, answered by the list
  // itself.
  g_notes.request = true;
  const int t = g_notes.answer_timeout;
  int code = 0;
  notes_msg msg;
  if (send_cmd(helper_in(), NOTES_CMD_LIST) != RETOUI ||
      tofreadcode(&code, &msg, t) != RETOUI) {
    KDLOG(10, 16, "can't read code");
    helper_lost();
    return LIST_ERROR;
  }
  // An error code is a complete answer, so the helper is in step and kept.
  if (code != NOTES_CODE_OK) {
    KDLOG(20, 17, "got error %s => %s", name, msg.c_str());
    return NOT_OBJECT;
  }
  const int rc =
      send_arg(helper_in(), name) == RETOUI ? tofreadlist(list, t) : RETNON;
  drain_errors(g_notes.slots[NOTES_SLOT]);
  if (rc != RETOUI) {
    KDLOG(10, 18, "can't read liste");
    KDLOG(10, 19, " LIST_ERROR");
    // An "<ERROR>" ends the answer in step; anything else does not.
    if (rc != RETBREAK) helper_lost();
    return LIST_ERROR;
  }
  return LIST_OK;
}

char* request_backup_notes(const char* name) {
  g_bkp.bkpmessage.clear();
  if (fork_notes_process() != RETOUI) {
    set_message("Can't start Lotus Notes agent");
    KDLOG(10, 20, "Bad end");
    return nullptr;
  }
  g_notes.request = true;
  const int t = g_notes.answer_timeout;
  // Two steps, each answered with OK or ERROR: the BACKUP command, then the name.
  const char* steps[2] = {NOTES_CMD_BACKUP, name};
  for (int i = 0; i < 2; ++i) {
    int code = 0;
    notes_msg msg;
    const int sent = i == 0 ? send_cmd(helper_in(), steps[i])
                            : send_arg(helper_in(), steps[i]);
    if (sent != RETOUI || tofreadcode(&code, &msg, t) != RETOUI) {
      KDLOG(10, 21, "can't read code");
      set_message("No answer from the Lotus Notes agent");
      helper_lost();
      KDLOG(10, 20, "Bad end");
      return nullptr;
    }
    if (code != NOTES_CODE_OK) {
      set_message(msg.c_str());
      KDLOG(10, 22, "got error %s", msg.c_str());
      KDLOG(10, 20, "Bad end");
      return nullptr;
    }
  }
  // Third argument: the lower bound on modification time when the criteria set MT_GT, else 0, in
  // decimal. The helper answers with an argument line, or an ERROR line (RETBREAK) that keeps it
  // in step.
  const long long since = (g_crit.timeflags & MT_GT) != 0
                              ? static_cast<long long>(g_crit.mtimegt)
                              : 0;
  char num[32];
  std::snprintf(num, sizeof num, "%lld", since);
  notes_line result;
  const int rc =
      send_arg(helper_in(), num) == RETOUI ? tofreadarg(&result, t) : RETNON;
  drain_errors(g_notes.slots[NOTES_SLOT]);
  if (rc == RETBREAK) {
    set_message(result.c_str());
    KDLOG(10, 23, "Got error: %s", result.c_str());
    KDLOG(10, 20, "Bad end");
    return nullptr;
  }
  if (rc != RETOUI) {
    KDLOG(10, 21, "can't read code");
    set_message("No answer from the Lotus Notes agent");
    helper_lost();
    KDLOG(10, 20, "Bad end");
    return nullptr;
  }
  // result lives on this stack frame, so it is copied; once released, the caller owns the copy.
  xmem_ptr<char> copy = xmstrdup(result.view());
  if (copy == nullptr) {
    set_message("Memory error");
    return nullptr;
  }
  // Makes end_backup_notes send ENDBACKUP; stop_slot clears it again.
  g_notes.backup_open = true;
  return copy.release();
}

int end_backup_notes() {
  if (!g_notes.backup_open) return RETOUI;
  // Cleared before sending, so a call after a failed end returns RETOUI without talking to the
  // helper.
  g_notes.backup_open = false;
  int code = 0;
  notes_msg msg;
  if (send_cmd(helper_in(), NOTES_CMD_ENDBACKUP) != RETOUI ||
      tofreadcode(&code, &msg, g_notes.endbackup_timeout) != RETOUI) {
    KDLOG(10, 21, "can't read code");
    helper_lost();
    KDLOG(10, 20, "Bad end");
    return RETNON;
  }
  drain_errors(g_notes.slots[NOTES_SLOT]);
  if (code != NOTES_CODE_OK) {
    KDLOG(10, 22, "got error %s", msg.c_str());
    KDLOG(10, 20, "Bad end");
    return RETNON;
  }
  return RETOUI;
}

int send_cmd(std::FILE* f, const char* command) {
  return put_line(f, NOTES_CMD, command);
}
int send_arg(std::FILE* f, const char* text) {
  return put_line(f, NOTES_ARG, text);
}
int send_error(std::FILE* f, const char* message) {
  return put_line(f, NOTES_ERROR,
                  message != nullptr ? message : "Unknown error");
}
int send_ok(std::FILE* f) { return put_line(f, NOTES_OK, ""); }
int send_end(std::FILE* f) { return put_line(f, NOTES_CMD_END, ""); }
int send_start_liste(std::FILE* f) { return put_line(f, NOTES_LIST, ""); }
int send_end_liste(std::FILE* f) { return put_line(f, NOTES_ENDLIST, ""); }

// Writes LIST, each list property with a text value and no ival as an LPROP/LVAL pair, each
// element as ELEM, EPROP/EVAL pairs and ENDELEM, and finally ENDLIST: the layout tofreadlist
// reads. A null list sends only LIST and ENDLIST.
int send_liste(std::FILE* f, xlist* list) {
  if (send_start_liste(f) != RETOUI) return RETNON;
  for (xpnode* p = list != nullptr ? list->props : nullptr; p != nullptr;
       p = p->next) {
    if (p->value == nullptr || p->ival) continue;
    KDLOG(20, 24, "PROPERTY '%s' ALFA '%s'", p->name, p->value);
    if (put_line(f, NOTES_LPROP, p->name) != RETOUI ||
        put_line(f, NOTES_LVAL, p->value) != RETOUI)
      return RETNON;
  }
  for (xelem* e = list != nullptr ? list->elems : nullptr; e != nullptr;
       e = e->next) {
    if (put_line(f, NOTES_ELEM, "") != RETOUI) return RETNON;
    for (xpnode* p = e->props; p != nullptr; p = p->next) {
      if (put_line(f, NOTES_EPROP, p->name) != RETOUI ||
          put_line(f, NOTES_EVAL, p->value != nullptr ? p->value : "") !=
              RETOUI)
        return RETNON;
    }
    if (put_line(f, NOTES_ENDELEM, "") != RETOUI) return RETNON;
  }
  return send_end_liste(f);
}

char* getstring(std::size_t limit, std::FILE* f) {
  // The limit is clamped so that the line and its NUL fit g_notes.line.
  if (limit > NOTES_LINE_MAX) limit = NOTES_LINE_MAX;
  // The line returned is this shared buffer, overwritten by the next call, with the newline
  // dropped; a NUL byte, end of file before a newline, or more than limit characters give null.
  char* line = g_notes.line;
  std::size_t n = 0;
  line[0] = '\0';
  if (f == nullptr) return nullptr;
  for (;;) {
    const int c = std::getc(f);
    if (c == EOF) {
      if (std::ferror(f) && errno == EINTR && g_notes.timeout == 0) {
        std::clearerr(f);  // another signal: go on reading
        continue;
      }
      break;
    }
    if (c == '\n') {
      line[n] = '\0';
      return line;
    }
    if (c == '\0') break;
    if (n >= limit) {
      (void)err_log(1, "getstring: Too much data");
      break;
    }
    line[n++] = static_cast<char>(c);
  }
  line[n] = '\0';
  (void)err_log(1, "getstring: Bad end");
  return nullptr;
}

int tofreadcode(int* code, notes_msg* message, int timeout) {
  const char* s = timed_line(timeout);
  if (s == nullptr) return RETNON;
  // OK must match the whole line; ERROR is a prefix followed by the message.
  if (std::strcmp(s, NOTES_OK) == 0) {
    *code = NOTES_CODE_OK;
    return RETOUI;
  }
  if (starts(s, NOTES_ERROR)) {
    *code = NOTES_CODE_ERROR;
    if (message != nullptr) {
      message->clear();
      const std::string_view text(s + std::strlen(NOTES_ERROR));
      (void)message->append(text.substr(0, message->capacity()));
    }
    return RETOUI;
  }
  KDLOG(10, 25, "Unexpected answer from the Notes agent: `%.100s'", s);
  return RETNON;
}

int tofreadarg(notes_line* text, int timeout) {
  const char* s = timed_line(timeout);
  if (s == nullptr) return RETNON;
  for (const char* tag : {NOTES_ARG, NOTES_ERROR}) {
    if (!starts(s, tag)) continue;
    (void)text->assign(s + std::strlen(tag));
    // tag is compared by pointer, which works because it was taken from this same list.
    return tag == NOTES_ARG ? RETOUI : RETBREAK;
  }
  KDLOG(10, 26, "Unexpected answer from the Notes agent: `%.100s'", s);
  return RETNON;
}

int tofreadcmd(notes_line* command, int timeout) {
  const char* s = timed_line(timeout);
  if (s == nullptr || !starts(s, NOTES_CMD)) return RETNON;
  (void)command->assign(s + std::strlen(NOTES_CMD));
  return RETOUI;
}

// Unknown lines are logged and skipped; a property value with no stored name, or an element value
// before any ELEM, is ignored.
int tofreadlist(xlist* list, int timeout) {
  notes_line lname, ename;
  bool have_lname = false, have_ename = false;
  xelem* cur = nullptr;
  for (;;) {
    const char* s = timed_line(timeout);
    if (s == nullptr) {
      (void)err_log(1, "tofreadlist: Bad end");
      return RETNON;
    }
    if (std::strcmp(s, NOTES_ENDLIST) == 0) {
      (void)err_log(4, "tofreadlist: Got end of list");
      (void)err_log(4, "tofreadlist: Normal end");
      return RETOUI;
    }
    if (std::strcmp(s, NOTES_LIST) == 0) {
      (void)err_log(4, "tofreadlist: Got start of list");
    } else if (starts(s, NOTES_LPROP)) {
      // Records whether the name was stored; values are attached only under a stored name.
      have_lname = lname.assign(s + std::strlen(NOTES_LPROP));
    } else if (starts(s, NOTES_LVAL)) {
      if (have_lname && xlmodprop(list, lname.c_str(),
                                  s + std::strlen(NOTES_LVAL)) == nullptr)
        return RETNON;
    } else if (std::strcmp(s, NOTES_ELEM) == 0) {
      cur = xaddelem(list);
      if (cur == nullptr) return RETNON;
    } else if (starts(s, NOTES_EPROP)) {
      have_ename = ename.assign(s + std::strlen(NOTES_EPROP));
    } else if (starts(s, NOTES_EVAL)) {
      if (cur == nullptr || !have_ename) continue;
      const char* v = s + std::strlen(NOTES_EVAL);
      (void)err_log(4, "tofreadlist: Adding elem property: '%s'='%s'",
                    ename.c_str(), v);
      // The duplicate is released only after xputprop succeeds, so on failure the smart pointer
      // frees it here.
      xmem_ptr<char> value = xmstrdup(v);
      if (value == nullptr ||
          xputprop(cur, ename.c_str(), value.get()) == nullptr)
        return RETNON;
      (void)value.release();
    } else if (std::strcmp(s, NOTES_ENDELEM) == 0) {
      // Nothing to do: the next "<ELEM>" starts the next element.
    } else if (starts(s, NOTES_ERROR)) {
      (void)err_log(1, "tofreadlist: received error Breaking ...");
      return RETBREAK;
    } else {
      (void)err_log(1, "tofreadlist:WARNING =>Unknown KEYWORD: %s", s);
    }
  }
}

}  // namespace qvs
