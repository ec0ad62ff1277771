#pragma once
// Access control: the auth file says which remote hosts and users may use
// which service, the proxy file as which local user and group a remote user
// runs when the master asks the agent to take on another identity.

#include <sys/types.h>

#include "lib/common.h"

namespace qvs {

// Words of an auth or proxy line; a line holds at most 1023 characters.
using mot_word = bounded_str<MAXPATHLEN_QVS>;

// Identity out of a proxy lookup.
using ident_buf = bounded_str<MAXPATHLEN_QVS>;

struct auth_state {
  uid_t is_impersonnate = 0;  // user id switched to; 0 while not switched
};
extern auth_state g_auth;

// Cuts the next word of a line.  Leading blanks and tabs are skipped; at "#",
// a newline or the end there is no word and the result is null.  A word ends
// at the end, "#", a newline, a blank, a tab or one of `seps` (may be null);
// when the next character after blanks is one of `seps`, the result points
// at that separator, so that the caller can see which one ended the word.
// Otherwise the result points at the character that ended the word.
const char* memgetmot(const char* line, mot_word& word, const char* seps);

// Where the caller continues after a word that stopped at `stop`: one
// character further, except at the end of the line or a comment.
const char* memnextmot(const char* stop);

// True when `name` is one of the "|"-separated names of `list`, or the list
// is exactly "*".
bool kdq_inlist(const char* list, const char* name);

// -1 when the auth file allows `ruser` on `host` to use `service`, 0 when it
// denies (also without an auth file, or when no line matches).
[[nodiscard]] int kdq_auth1(const char* service, const char* host,
                            const char* ruser, int rresvport);

// The local user and group that `ruser` on `host` runs as for `service`.
// RETOUI with the first matching line's mapping; RETNON with "nobody" and
// "nogroup" when there is no proxy file or no line matches.
[[nodiscard]] int kdq_proxy1(const char* host, int rresvd, const char* service,
                             const char* ruser, ident_buf& luser,
                             ident_buf& lgroup);

// The whole check for a change of identity.  RETOUI with the user and group
// ids to take; RETNON otherwise.  *status ends as 4 (refused by the auth
// file) or 8 (proxy stage).
[[nodiscard]] int doproxauth(int* status, const char* service, const char* host,
                             const char* ruser, int rresvport, uid_t* uid,
                             gid_t* gid);

// Checks and switches the process to the mapped group and user.  RETOUI with
// *status 67; RETNON with *status 4, 8 or 23 (the switch failed; the process
// keeps whatever identity it had reached).
[[nodiscard]] int impersonnate(int* status, const char* service,
                               const char* host, const char* ruser,
                               int rresvport);

// Time limit of a conversation that has not yet had a request granted by
// the auth file: the preference KDQ_AUTH_TIMEOUT in seconds (environment,
// preference file, kdq.cfg), default AUTH_TIMEOUT_DEFAULT; 0 or less: none.
// kdqd applies the same limit to the master's first packet.
inline constexpr int AUTH_TIMEOUT_DEFAULT = 60;
int auth_time_limit();

// Starts the limit once per process (SIGALRM; later calls do nothing).
// When it runs out, the exit-signal flag is set, so that a blocked read
// returns and the conversation ends in order.
void arm_auth_limit();
// The conversation is authenticated: the limit is lifted.
void end_auth_limit();
// True once the limit ran out.
bool auth_limit_expired();

}  // namespace qvs
