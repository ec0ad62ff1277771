#pragma once
// kdqd --init: a working installation root for the daemon and the agent.

#include <string>

namespace qvs::kdqd_tool {

// Creates ROOT with kdq/services, kdq/auth.cfg (the invoking user from this
// host), kdq/kdq.cfg, qvs/qvs.prf, log/ and the link bin/qvs to the agent
// next to this program, with safe modes; existing files are kept.  Prints
// what it did.  The exit status: 0, or 1 with a message naming the path.
int init_root(const std::string& root);

}  // namespace qvs::kdqd_tool
