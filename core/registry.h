#pragma once
// The service function table: the name-to-function registry that the request
// loop consults; the start-up registration of the backup and restore services
// and of the hooks through which the libraries reach one another; and the
// services file that maps a service name to a program.

#include <cstddef>

#include "lib/common.h"

namespace qvs {

struct pconn;

// A service reads what it needs from the connection, writes its answers and
// returns RETOUI when the conversation can go on, RETNON when it failed.
using servfunc = int (*)(pconn*);

// Access value of an entry whose access check has not yet run.
inline constexpr int ACCESS_UNDECIDED = -2;

// Most entries the table holds; registration refuses past it.
inline constexpr std::size_t MAXSERVFUNCS = 64;

// One registered service.  `name` is the caller's pointer (a string constant
// that lives for the whole process).
struct servfunc_entry {
  const char* name = nullptr;
  servfunc function = nullptr;
  int access = ACCESS_UNDECIDED;  // -2 undecided, 0 refused, else allowed
};

// The table, in registration order.  It only grows.
struct registry_state {
  servfunc_entry entries[MAXSERVFUNCS] = {};
  std::size_t count = 0;
  // The last services-file line rgetserv read (up to 1023 characters, its
  // newline and the terminating zero), cut in place into argument words.
  char servwords[MAXPATHLEN_QVS + 2] = {};
};
extern registry_state g_registry;

// Registers `function` under `name`.  RETOUI, or RETNON when the table is
// full or the name is already registered.
[[nodiscard]] int raddmfunc(servfunc function, const char* name);

// The function registered under `name`, or null.
servfunc rgetmfunc(const char* name);

// The entry registered under `name` (to read or keep its access decision), or
// null.
servfunc_entry* rgetmentry(const char* name);

// The name under which `function` was registered (the latest registration
// wins), or null.
const char* rgetnamfunc(servfunc function);

// Installs the hooks through which one library reaches another one it may
// not include: the texts of the agent's own error codes for the packet layer,
// the access control lists in the backup records, the decryption problems
// in the status report, the identity the agent took on for the restore, and
// the services file for the start of the Notes helper.
void insthooks();

// Start-up: installs the hooks, sets the report mode and registers the
// backup and restore services in their start-up order.  RETOUI, or RETNON
// when one registration fails.
[[nodiscard]] int regservices();

// Largest number of argument words rgetserv hands back.
inline constexpr int MAXSERVARGS = 64;

// Looks `service` up in the services file of the communication layer
// directory.  Fills `program` (a relative path is taken under the
// installation root's bin directory) and `argv` (argument words, ended by a
// null pointer; the words live in a buffer that the next call overwrites).
// Returns the number of argument words, or -1.
[[nodiscard]] int rgetserv(const char* service, path_buf& program,
                           char* (&argv)[MAXSERVARGS + 1]);

// Empties the table (tests).
void reset_registry();

}  // namespace qvs
