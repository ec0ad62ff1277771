#include "core/registry.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/kdqvars.h"
#include "lib/log.h"

// Service functions registered at start-up.  Each subsystem adds its
// header here when it adds its registration line below.
// [backup services]
#include "backup/cmdout.h"
#include "backup/listing.h"
// [restore services]
#include "restore/driver.h"
#include "restore/redirect.h"
// [report service]
#include "backup/report.h"

namespace qvs {

constexpr int log_module = 2001;

constinit registry_state g_registry;

namespace {

// The argument words of the last rgetserv, cut in place.
struct servfile_state {
  // A line of up to 1023 characters, its newline and the terminating zero.
  char words[MAXPATHLEN_QVS + 2] = {};
};
constinit servfile_state g_servfile;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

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

int regservices() {
  // Start-up order of the services.  Each subsystem adds its one line at
  // its place (and its header above):
  // [FILEINFO]    rsfileinfo
  if (raddmfunc(rsfileinfo, "FILEINFO") != RETOUI) return RETNON;
  // [LISTDIR]     rsdirinfo
  if (raddmfunc(rsdirinfo, "LISTDIR") != RETOUI) return RETNON;
  // [NEWFILEINFO] rsnewfileinfo
  if (raddmfunc(rsnewfileinfo, "NEWFILEINFO") != RETOUI) return RETNON;
  // [NEWLISTDIR]  rsnewdirinfo
  if (raddmfunc(rsnewdirinfo, "NEWLISTDIR") != RETOUI) return RETNON;
  // [RESTORE]     rsrestore (regrestore also installs the ACL emitter)
  if (regrestore() != RETOUI) return RETNON;
  // [SETTRCOD]    rssetredirect
  if (raddmfunc(rssetredirect, "SETTRCOD") != RETOUI) return RETNON;
  // [CMDOUTPUT]   rscmdoutput
  if (raddmfunc(rscmdoutput, "CMDOUTPUT") != RETOUI) return RETNON;
  // [DEVOUTPUT]   rsdevoutput
  if (raddmfunc(rsdevoutput, "DEVOUTPUT") != RETOUI) return RETNON;
  // [REPORT]      rsreport (regreport also sets the report mode)
  if (regreport() != RETOUI) return RETNON;
  // e.g.  if (raddmfunc(rsfileinfo, "FILEINFO") != RETOUI) return RETNON;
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
  char* line = g_servfile.words;
  int result = -1;
  bool found = false;
  for (;;) {
    if (std::fgets(line, sizeof g_servfile.words, f) == nullptr) break;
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
