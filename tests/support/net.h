#pragma once
// Loopback ports for tests that start a daemon or a relay.

namespace qvs::testpeer {

// A TCP port that nothing is bound to right now, taken below the kernel's
// range of ephemeral ports.  A port that bind(0) hands out lies in that
// range, where the outgoing connections of tests running alongside get
// their local ports too: one of them could take it before the daemon that
// was meant to listen there does.  Ports are tried from a place that
// differs from process to process and from call to call.
int free_port();

}  // namespace qvs::testpeer
