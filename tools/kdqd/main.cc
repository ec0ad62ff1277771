#include <CLI/CLI.hpp>

#include "core/kdqd.h"

int main(int argc, char** argv) {
  CLI::App app{
      "kdqd: resident daemon that starts the agent for each master "
      "connection"};
  qvs::kdqd_options opt;
  std::string listen = opt.listen;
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
  CLI11_PARSE(app, argc, argv);
  opt.listen = listen.c_str();
  return qvs::kdqd_main(opt, argv[0]);
}
