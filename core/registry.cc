#include "core/registry.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "backup/cmdout.h"
#include "backup/criteria.h"
#include "backup/fileprops.h"
#include "backup/listing.h"
#include "backup/report.h"
#include "codec/cipher.h"
#include "comm/packet.h"
#include "core/auth.h"
#include "core/kdqvars.h"
#include "lib/log.h"
#include "notes/agent.h"
#include "restore/acl.h"
#include "restore/driver.h"
#include "restore/props.h"
#include "restore/redirect.h"

namespace qvs {

constexpr int log_module = 2001;

constinit registry_state g_registry;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A problem of the file being decrypted, as a status report entry.
void report_crypt(int code, const char* name, const char* message,
                  bool untreated) {
  (void)addreport(untreated ? RPT_ERROR | RPT_NOT_TREATED : RPT_ERROR, code,
                  name, 0, message, nullptr);
}

}  // namespace

servfunc_entry* rgetmentry(const char* name) {
  if (name == nullptr) return nullptr;
  for (std::size_t i = 0; i < g_registry.count; ++i) {
    if (std::strcmp(g_registry.entries[i].name, name) == 0)
      return &g_registry.entries[i];
  }
  return nullptr;
}

int raddmfunc(servfunc function, const char* name) {
  KDLOG(60, 1, "Adding function %s to service function table", name);
  if (name == nullptr || function == nullptr) {
    KDLOG(10, 2,
          "Func %s not added to service func table : table insertion error",
          name ? name : "(null)");
    return RETNON;
  }
  if (g_registry.count >= MAXSERVFUNCS) {
    KDLOG(10, 3, "Func %s not added to service func table : mem alloc error",
          name);
    return RETNON;
  }
  if (rgetmentry(name) != nullptr) {
    KDLOG(10, 4,
          "Func %s not added to service func table : table insertion error",
          name);
    return RETNON;
  }
  g_registry.entries[g_registry.count++] =
      servfunc_entry{name, function, ACCESS_UNDECIDED};
  KDLOG(60, 5, "Function successfully added");
  return RETOUI;
}

servfunc rgetmfunc(const char* name) {
  KDLOG(60, 6, "Request for function %s", name ? name : "(null)");
  const servfunc_entry* e = rgetmentry(name);
  if (e == nullptr) {
    KDLOG(10, 7, "Request fails");
    return nullptr;
  }
  return e->function;
}

const char* rgetnamfunc(servfunc function) {
  for (std::size_t i = g_registry.count; i > 0; --i) {
    if (g_registry.entries[i - 1].function == function)
      return g_registry.entries[i - 1].name;
  }
  return nullptr;
}

void reset_registry() { g_registry = registry_state{}; }

void insthooks() {
  g_pkt.pfnapplimsg = &zeberrmsg;
  g_fprops.pfnsendacl = &sendsolacls;
  g_cipher.pfnreport = &report_crypt;
  g_rprops.impuser = &g_auth.is_impersonnate;
  g_notes.pfngetserv = &rgetserv;
}

int regservices() {
  insthooks();
  setreportmode();
  // In the order the agent has always registered them.
  const struct {
    servfunc function;
    const char* name;
  } services[] = {
      {rsfileinfo, "FILEINFO"},       {rsdirinfo, "LISTDIR"},
      {rsnewfileinfo, "NEWFILEINFO"}, {rsnewdirinfo, "NEWLISTDIR"},
      {rsrestore, "RESTORE"},         {rssetredirect, "SETTRCOD"},
      {rscmdoutput, "CMDOUTPUT"},     {rsdevoutput, "DEVOUTPUT"},
      {rsreport, "REPORT"},
  };
  for (const auto& s : services) {
    if (raddmfunc(s.function, s.name) != RETOUI) return RETNON;
  }
  return RETOUI;
}

int rgetserv(const char* service, path_buf& program,
             char* (&argv)[MAXSERVARGS + 1]) {
  argv[0] = nullptr;
  program.clear();
  path_buf fname;
  if (!fname.append(g_vars.dirkdq) || !fname.append("/services")) {
    KDLOG(10, 20, "Can't open services file %s/services",
          g_vars.dirkdq.c_str());
    return -1;
  }
  std::FILE* f = std::fopen(fname.c_str(), "re");
  if (f == nullptr) {
    KDLOG(10, 21, "Can't open services file %s", fname.c_str());
    return -1;
  }
  KDLOG(50, 22, "Services file %s successfully opened", fname.c_str());

  const std::string_view name(service ? service : "");
  char* line = g_registry.servwords;
  int result = -1;
  bool found = false;
  for (;;) {
    if (std::fgets(line, sizeof g_registry.servwords, f) == nullptr) break;
    std::size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] == '\n') {
      line[--len] = '\0';
    } else if (!std::feof(f)) {
      // Longer than the line buffer: the rest of it must not be read as a
      // line of its own, and the line is not taken.
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
      KDLOG(10, 23, "Line too long in services file %s", fname.c_str());
      continue;
    }
    char* p = line;
    while (is_blank(*p)) ++p;
    if (*p == '\0' || *p == '#') continue;
    if (name.empty() || std::strncmp(p, name.data(), name.size()) != 0)
      continue;
    found = true;
    p += name.size();
    // The name, then blanks, then the program, then at least one word.
    bool syntax = is_blank(*p);
    char* prog = nullptr;
    int nargs = 0;
    if (syntax) {
      while (is_blank(*p)) ++p;
      if (*p == '\0' || *p == '#') syntax = false;
    }
    if (syntax) {
      prog = p;
      while (*p != '\0' && *p != '#' && !is_blank(*p)) ++p;
      const bool more = is_blank(*p);
      if (more) *p++ = '\0';
      if (!more) syntax = false;
      if (syntax && (*prog == '/' ? program.assign(prog)
                                  : program.append(g_vars.dirorva) &&
                                        program.append("/bin/") &&
                                        program.append(prog))) {
        // Argument words up to the end of the line or a "#".
        for (;;) {
          while (is_blank(*p)) ++p;
          if (*p == '\0' || *p == '#') break;
          if (nargs >= MAXSERVARGS) {
            KDLOG(10, 24, "Too many arguments for service %s in file %s",
                  service, fname.c_str());
            nargs = -1;
            break;
          }
          argv[nargs++] = p;
          while (*p != '\0' && *p != '#' && !is_blank(*p)) ++p;
          if (*p == '#') {
            *p = '\0';
            break;
          }
          if (*p != '\0') *p++ = '\0';
        }
        if (nargs == 0) syntax = false;
      } else if (syntax) {
        KDLOG(10, 25, "Path too long for service %s in file %s", service,
              fname.c_str());
        nargs = -1;
      }
    }
    if (!syntax) {
      KDLOG(10, 26, "Bad syntax for service %s in file %s", service,
            fname.c_str());
      program.clear();
      argv[0] = nullptr;
      break;
    }
    if (nargs < 0) {
      program.clear();
      argv[0] = nullptr;
      break;
    }
    argv[nargs] = nullptr;
    result = nargs;
    break;
  }
  std::fclose(f);
  if (!found) {
    KDLOG(10, 27, "Can't fork requested service %s", service);
    return -1;
  }
  if (result >= 0) {
    KDLOG(50, 28,
          "Path %s located for service %s. With %d commands. First is %s",
          program.c_str(), service, result, argv[0]);
    KDLOG(60, 29, "Normal end: return %d", result);
  }
  return result;
}

}  // namespace qvs
