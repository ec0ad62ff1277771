// The readers of the configuration files, each on any text: kdq.cfg,
// qvs.prf, the auth and proxy files, the services file, the private hosts
// file, key files, the tree file and report.prf.  Each is read from the
// place the agent reads it from, in a scratch directory that stands for
// the communication layer and application directories.
//
// Input: byte 0 picks the file (modulo 9); the rest is its text.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "backup/report.h"
#include "codec/keys.h"
#include "comm/hosts.h"
#include "core/auth.h"
#include "core/kdqvars.h"
#include "core/pref.h"
#include "core/registry.h"
#include "fuzz/harness.h"

namespace {

using namespace qvs;

enum which {
  kdq_cfg,
  prefs,
  auth,
  proxy,
  services,
  hosts,
  key_file,
  tree_file,
  report_prf,
  kinds
};

const char* const names[kinds] = {
    "kdq.cfg", "qvs.prf",       "auth.cfg",     "proxy.cfg", "services",
    "hosts",   ".cryptkey.zeb", "cryptree.zeb", "report.prf"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& d = fuzz::scratch_dir();
  if (!g_vars.dirkdq.assign(d) || !g_vars.dirapplic.assign(d)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 1) return 0;
  const int kind = data[0] % kinds;
  const std::string path = fuzz::scratch_file(names[kind], data + 1, size - 1);
  switch (kind) {
    case kdq_cfg: {
      std::FILE* f = std::fopen(path.c_str(), "re");
      if (f == nullptr) std::abort();
      (void)loadkdqlist(f);
      std::fclose(f);
      applykdqvars();
      (void)kdqpref("KDQ_MAXTCPWRITE");
      break;
    }
    case prefs:
      (void)loadprefs(path.c_str());
      (void)getpref("REPORT_LEVEL");
      (void)kdqpref("KDQ_HOSTFILE");
      break;
    case auth:
      for (const char* service : {"qvs", "RESTORE"})
        for (const char* host : {"h", "host.example.com", ""})
          (void)kdq_auth1(service, host, "u", 1);
      break;
    case proxy: {
      ident_buf luser, lgroup;
      (void)kdq_proxy1("h", 1, "qvs", "u", luser, lgroup);
      (void)kdq_proxy1("host.example.com", 0, "RESTORE", "root", luser, lgroup);
      break;
    }
    case services: {
      path_buf program;
      char* argv[MAXSERVARGS + 1];
      (void)rgetserv("qvs", program, argv);
      (void)rgetserv("NOTES", program, argv);
      break;
    }
    case hosts: {
      hosts_reset();
      g_hosts.prefs_read = true;
      g_hosts.use_resolver = false;
      if (path.size() >= sizeof g_hosts.hostfile) std::abort();
      std::snprintf(g_hosts.hostfile, sizeof g_hosts.hostfile, "%s",
                    path.c_str());
      (void)mygethostbyname("h");
      const in_addr a{htonl(INADDR_LOOPBACK)};
      (void)mygethostbyaddr(&a, sizeof a, AF_INET);
      (void)gethinaddr("host.example.com");
      break;
    }
    case key_file: {
      cryptkey_buf key;
      int type = 0;
      (void)readkey(path.c_str(), key, &type, false, 0);
      (void)readkey(path.c_str(), key, &type, true, get_crypt_cksum("k"));
      break;
    }
    case tree_file: {
      end_crypt_keys();
      (void)read_trees();
      cryptkey_buf key;
      int type = 0;
      for (const char* p : {"/", "/home/a", "/homes"})
        (void)iscrypttree(p, key, &type);
      break;
    }
    case report_prf:
      resetreport();
      (void)addreport(RPT_ERROR, 1, "/home/a/file", 0, "message", nullptr);
      (void)addreport(RPT_NOT_TREATED, 2, "/tmp/x", 0, nullptr, nullptr);
      break;
  }
  endprefs();
  end_crypt_keys();
  resetreport();
  hosts_reset();
  return 0;
}
