#pragma once
// Destination redirection: rules loaded by SETTRCOD that move files backed
// up from one host and directory under another directory on restore.  The
// rules hold for the next RESTORE only, which frees them at its end.

#include <cstddef>

#include "lib/common.h"

namespace qvs {

struct pconn;
struct xlist;

struct redir_state {
  // Rules, one element each ("s_trcsrc", "s_trcdest"); null: none loaded.
  xlist* redirlist = nullptr;
  path_buf result;  // the last redirected name
};
extern redir_state g_redir;

// The SETTRCOD service.  RETOUI, or RETNON when the acknowledgement could
// not be sent or the list could not be read.
[[nodiscard]] int rssetredirect(pconn* conn);

// The name redirected by the first rule that applies to it for source host
// `srchost`, or null when none applies.  Also null (refused, logged) when
// the redirected name would exceed 1023 characters.  The result lives in
// g_redir until the next call.  *baselen (when given) receives the length
// of the result's first part that the rule fixed: the directory that the
// rule's destination names, below which the file must stay (the parent of
// that directory when the rule glues the rest of the name to its last
// component).
const char* doredirect(const char* name, const char* srchost, bool* toolong,
                       std::size_t* baselen = nullptr);

// Frees the rules (end of a restore).
void freeredirect();

}  // namespace qvs
