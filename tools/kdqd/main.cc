/*
 * Parses the daemon's command line and then either writes an installation root with --init and
 * exits, or hands the options to kdqd_main. Defaults for the port and agent limit come from the
 * options object; --root reaches the daemon only by setting ORVA in the environment.
 */
#include <CLI/CLI.hpp>
#include <cstdlib>

#include "core/kdqd.h"
#include "core/startup.h"
#include "tools/kdqd/init.h"

int main(int argc, char** argv) {
  CLI::App app{
      "kdqd: resident daemon that starts the agent for each master "
      "connection"};
  qvs::kdqd_options opt;
  // Starts from the options' default, so an absent --listen keeps it.
  std::string listen = opt.listen;
  std::string init, root, pid_file;
  app.add_option("--init", init,
                 "write a working installation root in DIR (services, an "
                 "auth file for you on this host, the agent's link) and exit");
  app.add_option("--root", root,
                 "the installation root (default: $ORVA, else /usr/orva)");
  app.add_option("--pid-file", pid_file,
                 "write the daemon's process id there (default: "
                 "ROOT/log/kdqd.pid; - for none)");
  app.add_option("--port", opt.port,
                 "TCP port (default: portnum.cfg, PORT_NUMBER, else 617)")
      ->check(CLI::Range(1, 65535));
  app.add_option("--listen", listen, "address to listen on (default loopback)");
  app.add_option("--max-agents", opt.max_agents,
                 "most agents at once; further connections are refused "
                 "(default: KDQ_MAXAGENTS, else 100)")
      ->check(CLI::Range(1, 100000));
  app.add_flag("--foreground", opt.foreground,
               "stay in the foreground (as KDQ_NODAEMON does)");
  app.set_version_flag("--version", std::string("kdqd ") + qvs::QVS_VERSION);
  CLI11_PARSE(app, argc, argv);
  // --init takes precedence: the root is written, and every other option is ignored.
  if (!init.empty()) return qvs::kdqd_tool::init_root(init);
  if (!root.empty()) {
    // As if ORVA named it; the communication layer directory follows it
    // unless KDQDIR says otherwise.
    ::setenv("ORVA", root.c_str(), 1);
  }
  // listen and pid_file live until main returns, so what they hand over stays valid while
  // kdqd_main runs.
  opt.listen = listen.c_str();
  opt.pid_file = pid_file.c_str();
  return qvs::kdqd_main(opt, argv[0]);
}
