#pragma once
// The Notes helper: a separate program, registered as the service "NOTES",
// that lists Notes databases and makes consistent copies of them.  The agent
// starts it as a child on three pipes and speaks a line-oriented tag
// protocol with it; both sides of the protocol's writers and readers live
// here (the stand-in helper of tools/qvsnotes uses them too).

#include <sys/types.h>

#include <csignal>
#include <cstdio>

#include "lib/common.h"

namespace qvs {

struct xlist;

// Protocol tags.  A line is a tag followed by its text, up to the newline.
inline constexpr const char NOTES_CMD[] = "<CMD>";
inline constexpr const char NOTES_ARG[] = "<ARG>";
inline constexpr const char NOTES_OK[] = "<OK>";
inline constexpr const char NOTES_ERROR[] = "<ERROR>";
inline constexpr const char NOTES_LIST[] = "<LIST>";
inline constexpr const char NOTES_ENDLIST[] = "</LIST>";
inline constexpr const char NOTES_LPROP[] = "<LPROP>";
inline constexpr const char NOTES_LVAL[] = "<LVAL>";
inline constexpr const char NOTES_ELEM[] = "<ELEM>";
inline constexpr const char NOTES_ENDELEM[] = "</ELEM>";
inline constexpr const char NOTES_EPROP[] = "<EPROP>";
inline constexpr const char NOTES_EVAL[] = "<EVAL>";
// Commands, sent after "<CMD>".
inline constexpr const char NOTES_CMD_LIST[] = "<LIST>";
inline constexpr const char NOTES_CMD_BACKUP[] = "<BACKUP>";
inline constexpr const char NOTES_CMD_ENDBACKUP[] = "</BACKUP>";
inline constexpr const char NOTES_CMD_END[] = "<END>";
// The answer to a backup request for a database unchanged since the time
// given.
inline constexpr const char NOTES_NOT_MODIFIED[] = "<NOT_MODIFIED>";

// The volume name of Notes databases, the helper's service name, and the
// extension of a database.
inline constexpr const char NOTES_VOLUME[] = "Lotus_Notes:";
inline constexpr const char NOTES_SERVICE[] = "NOTES";
inline constexpr const char NOTES_EXTENSION[] = "nsf";

// Results of get_notes.
inline constexpr int LIST_OK = 1;
inline constexpr int NOT_OBJECT = 0;
inline constexpr int LIST_ERROR = -2;

// Codes tofreadcode gives (the packet codes NR_OK and NR_ERROR).
inline constexpr int NOTES_CODE_OK = 67;
inline constexpr int NOTES_CODE_ERROR = 7;

// A protocol line holds at most this many characters before its newline.
inline constexpr std::size_t NOTES_LINE_MAX = 1023;

// Default time limits, in seconds: an answer, and the end of a backup.
// NOTES_TIMEOUT (preference, seconds) replaces both when given.
inline constexpr int NOTES_ANSWER_TIMEOUT = 90;
inline constexpr int NOTES_ENDBACKUP_TIMEOUT = 200;

// Number of helper slots; the Notes helper is slot NOTES_SLOT.
inline constexpr int NOTES_NSLOTS = 3;
inline constexpr int NOTES_SLOT = 2;

// Largest number of argument words of a services-file entry.
inline constexpr int NOTES_MAXSERVARGS = 64;

// Looks a service up in the services file (core's rgetserv, installed at
// start-up): the program and its argument words; their count, or -1.
using notes_getserv_fn = int (*)(const char* service, path_buf& program,
                                 char* (&argv)[NOTES_MAXSERVARGS + 1]);

using notes_msg = bounded_str<511>;
using notes_line = bounded_str<NOTES_LINE_MAX>;

// One child process with its three streams.
struct notes_slot {
  bool started = false;
  pid_t pid = 0;
  std::FILE* to = nullptr;    // its standard input
  std::FILE* from = nullptr;  // its standard output
  std::FILE* err = nullptr;   // its standard error (null: merged)
};

struct notes_state {
  notes_slot slots[NOTES_NSLOTS] = {};
  std::FILE* input = nullptr;  // the stream the readers read lines from
  bool request = false;        // a listing or backup request was sent
  bool backup_open = false;    // a backup answered a copy: "</BACKUP>" due
  int answer_timeout = NOTES_ANSWER_TIMEOUT;
  int endbackup_timeout = NOTES_ENDBACKUP_TIMEOUT;
  notes_getserv_fn pfngetserv = nullptr;
  char line[NOTES_LINE_MAX + 1] = {};      // the last line getstring read
  volatile std::sig_atomic_t timeout = 0;  // set by the alarm handler
};
extern notes_state g_notes;

// Start-up and shutdown.  init reads NOTES_TIMEOUT and installs the Notes
// walker in the listing services; close sends "<CMD><END>" to each running
// helper, closes its streams and reaps it (killed when it does not end
// within a few seconds).  RETOUI.
int init_notes_module();
int close_notes_module();

// Starts the helper of the service "NOTES" unless it runs, and reads its
// greeting.  RETOUI, or RETNON (logged).
[[nodiscard]] int fork_notes_process();

// Runs "/bin/sh -c command" with three pipes.  The pid, or 0.  `to` is its
// standard input; `from` its standard output; `err`, when not null, its
// standard error (else that goes to `from`).  The streams are the
// caller's.
pid_t extpopen(const char* command, std::FILE** to, std::FILE** from,
               std::FILE** err);

// Non-zero when `path` is a regular file that `user` / `group` may execute
// (-1: the agent's effective user / group).  The super-user needs one
// execute bit.
int canexec(const char* path, uid_t user, gid_t group);

// Lists the Notes directory `name` ("Lotus_Notes:...") into `list`.
// LIST_OK, NOT_OBJECT or LIST_ERROR.
[[nodiscard]] int get_notes(const char* name, xlist* list);

// Asks the helper for a copy of the database `name`: an xmalloc'ed string
// (the copy's name, or "<NOT_MODIFIED>") that the caller frees, or null
// with g_bkp.bkpmessage saying why.
char* request_backup_notes(const char* name);

// Writers: one protocol line each, flushed.  RETOUI, or RETNON when the
// stream is gone (a write to a helper that died does not raise SIGPIPE).
int send_cmd(std::FILE* f, const char* command);
int send_arg(std::FILE* f, const char* text);
int send_error(std::FILE* f, const char* message);  // null: "Unknown error"
int send_ok(std::FILE* f);
int send_end(std::FILE* f);
int send_start_liste(std::FILE* f);
int send_end_liste(std::FILE* f);
int send_liste(std::FILE* f, xlist* list);

// Readers of g_notes.input, each waiting at most `timeout` seconds for each
// line (0: no limit).
// One line into g_notes.line, its newline removed; null at the end of the
// stream, on a NUL character or on more than `limit` characters.
char* getstring(std::size_t limit, std::FILE* f);
// "<OK>" (code NOTES_CODE_OK) or "<ERROR>" + text (NOTES_CODE_ERROR, text
// into `message` when not null).  RETOUI when one of them was read.
[[nodiscard]] int tofreadcode(int* code, notes_msg* message, int timeout);
// "<ARG>" + text: RETOUI.  "<ERROR>" + text: RETBREAK (text is the
// message).  RETNON for anything else or no line.
[[nodiscard]] int tofreadarg(notes_line* text, int timeout);
// "<CMD>" + command: RETOUI.  RETNON for anything else or no line.
[[nodiscard]] int tofreadcmd(notes_line* command, int timeout);
// A whole list up to "</LIST>".  RETOUI; RETBREAK on "<ERROR>" (the
// helper is still in step); RETNON when no line came or memory ran out.
[[nodiscard]] int tofreadlist(xlist* list, int timeout);

// Ends the backup of the database whose copy request_backup_notes gave:
// "<CMD></BACKUP>", then its answer.  Nothing when no copy is open.  RETOUI,
// or RETNON (logged).
int end_backup_notes();

}  // namespace qvs
