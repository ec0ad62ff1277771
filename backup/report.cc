// The status report and the REPORT service.

#include "backup/report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "comm/conn.h"
#include "comm/packet.h"
#include "comm/transfer.h"
#include "core/kdqvars.h"
#include "core/pref.h"
#include "lib/listfile.h"
#include "lib/log.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"

namespace qvs {

constexpr int log_module = 2302;

// Shared by addreport, rsreport, freereport and resetreport; constant initialisation leaves it in
// FULL_REPORT mode with an empty list before any code runs.
constinit report_state g_report;

namespace {

// An owned copy of s; null for a null s, and when memory runs out (then
// *ok becomes false).
xmem_ptr<char> copy_of(const char* s, bool* ok) {
  // A null string gives null without touching *ok, so an absent message or criterion is not a
  // failure.
  if (s == nullptr) return nullptr;
  xmem_ptr<char> p = xmstrdup(s);
  // *ok is only ever set to false, so one failure among the three copies in addreport stays
  // visible after the other two.
  if (p == nullptr) *ok = false;
  return p;
}

void xmfree_str(char* p) {
  if (p != nullptr) (void)xmfree(p);
}

void freeentry(rptentry* e) {
  xmfree_str(e->name);
  xmfree_str(e->message);
  xmfree_str(e->criterion);
  (void)xmfree(e);
}

// Reads report.prf from the application directory, once per process.
void loadexclist() {
  // Set before anything can fail, so a missing or unreadable file is looked for only once, not on
  // every addreport.
  g_report.exclist_loaded = true;
  path_buf fname;
  // An application directory too long for path_buf is logged as the file being absent.
  if (!fname.append(g_vars.dirapplic) || !fname.append("/") ||
      !fname.append(REPORT_PRF)) {
    KDLOG(10, 1, "File %s not present", REPORT_PRF);
    return;
  }
  std::FILE* f = std::fopen(fname.c_str(), "re");
  if (f == nullptr) {
    KDLOG(50, 2, "File %s not present", fname.c_str());
    return;
  }
  xlist* l = newlist();
  if (l == nullptr) {
    std::fclose(f);
    KDLOG(10, 3, "Warning - could not load report exclusion file %s",
          fname.c_str());
    return;
  }
  // A malformed file keeps the elements read before the fault.
  if (iloadlist(f, l) < 0)
    KDLOG(10, 4, "Warning - error in report exclusion file %s", fname.c_str());
  std::fclose(f);
  // The list is kept even after a parse error, so the elements read before the fault still exclude
  // names.
  g_report.exclist = l;
}

// True when report.prf keeps `name` out of the report.
bool excluded(const char* name) {
  if (g_report.exclist == nullptr) return false;
  for (const xelem* e = g_report.exclist->elems; e != nullptr; e = e->next) {
    for (const xpnode* p = e->props; p != nullptr; p = p->next) {
      // Only properties with both a name and a value, and no ival, can exclude.
      if (p->name == nullptr || p->value == nullptr || p->ival) continue;
      if (std::strcmp(p->name, "FILENAME") == 0 &&
          std::strcmp(p->value, name) == 0) {
        KDLOG(50, 5, "File `%s' excluded from report", name);
        return true;
      }
      // An empty DIRNAME would hide every failure: it is ignored.
      if (std::strcmp(p->name, "DIRNAME") == 0 && p->value[0] != '\0' &&
          std::strstr(name, p->value) != nullptr) {
        KDLOG(50, 6, "File `%s' excluded from report by `%s'", name, p->value);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void setreportmode() {
  const char* v = getpref("REPORT_LEVEL");
  if (v == nullptr) {
    KDLOG(50, 10, "No preference REPORT_LEVEL specified");
    g_report.srvreportmode = FULL_REPORT;
    return;
  }
  KDLOG(50, 11, "Preference REPORT_LEVEL found with value: %s", v);
  if (std::strcmp(v, "FULL_REPORT") == 0)
    g_report.srvreportmode = FULL_REPORT;
  else if (std::strcmp(v, "ERROR_REPORT") == 0)
    g_report.srvreportmode = ERROR_REPORT;
  else if (std::strcmp(v, "SHORT_REPORT") == 0)
    g_report.srvreportmode = SHORT_REPORT;
}

int addreport(int kind, int code, const char* name, unsigned ftype,
              const char* message, const char* criterion) {
  if (name == nullptr) name = "";
  if (!g_report.exclist_loaded) loadexclist();
  // Excluded names return before any counter moves.
  if (excluded(name)) return RETOUI;

  const int mode = g_report.srvreportmode;
  bool record = false;
  // Errors are counted in every mode; SHORT_REPORT records no entry for them.
  if (kind & RPT_ERROR) {
    g_report.nerrors++;
    if (mode == FULL_REPORT || mode == ERROR_REPORT) record = true;
  }
  if (kind & RPT_NOT_TREATED) {
    const char* last = g_report.lastname;
    // Consecutive calls with the same name count once: "/a", "/a" adds one, while "/a", "/b", "/a"
    // adds three.
    if (last == nullptr || std::strcmp(last, name) != 0) {
      KDLOG(60, 12, "Adding `%s' because different to previous filename `%s'",
            name, last != nullptr ? last : "");
      if (xmem_ptr<char> copy = xmstrdup(name); copy != nullptr) {
        xmfree_str(g_report.lastname);
        g_report.lastname = copy.release();
      }
      // Only S_IFDIR goes to ndirsnot; every other type, and a zero ftype, counts as a file.
      if ((ftype & S_IFMT) == S_IFDIR)
        g_report.ndirsnot++;
      else
        g_report.nfilesnot++;
      if (mode == FULL_REPORT) record = true;
    }
  }
  if (!record) return RETOUI;

  // Held by xmem_ptr until the end, so the RETNON path below frees the entry and any copies
  // already made.
  xmem_ptr<rptentry> e(static_cast<rptentry*>(xmalloc(sizeof(rptentry))));
  bool ok = e != nullptr;
  xmem_ptr<char> n, m, c;
  if (ok) {
    n = copy_of(name, &ok);
    m = copy_of(message, &ok);
    c = copy_of(criterion, &ok);
  }
  if (!ok) {
    KDLOG(10, 13, "Warning - could not add error on file `%s' to status report",
          name);
    return RETNON;
  }
  *e = rptentry{};
  // The code is kept in 16 bits, as it is sent in NR_FILERR.
  e->code = static_cast<std::uint16_t>(code);
  e->name = n.release();
  e->message = m.release();
  e->criterion = c.release();
  rptentry* added = e.release();
  // Appending at the tail keeps the order of addition, which rsreport sends in.
  if (g_report.last != nullptr)
    g_report.last->next = added;
  else
    g_report.first = added;
  g_report.last = added;
  return RETOUI;
}

int rsreport(pconn* conn) {
  // REPORT_DELAY is in seconds between NR_FILERR packets, 0 by default.
  const auto delay =
      static_cast<unsigned>(pref_long("REPORT_DELAY", 0, 0, UINT_MAX));
  if (delay == 0)
    KDLOG(50, 20, "Not using delay between emission of each report message");
  const char* host =
      conn != nullptr && conn->remotehost != nullptr ? conn->remotehost : "";

  // NR_FILERR, parameter the code: name, message, criterion.
  for (const rptentry* e = g_report.first; e != nullptr; e = e->next) {
    // Null message or criterion go out as empty strings, so every NR_FILERR carries three strings.
    if (rwrargs(conn, NR_FILERR, e->code, e->name,
                e->message != nullptr ? e->message : "",
                e->criterion != nullptr ? e->criterion : "") != RETOUI) {
      KDLOG(10, 21, "Error writing report to host `%s'", host);
      return RETNON;
    }
    if (delay > 0) ::sleep(delay);
  }

  // NR_EOFERRS, parameter 0: errors, directories and files not treated.
  char n1[24], n2[24], n3[24];
  // 24 characters hold any 64-bit long in decimal with its sign.
  std::snprintf(n1, sizeof n1, "%ld", g_report.nerrors);
  std::snprintf(n2, sizeof n2, "%ld", g_report.ndirsnot);
  std::snprintf(n3, sizeof n3, "%ld", g_report.nfilesnot);
  if (rwrargs(conn, NR_EOFERRS, 0, n1, n2, n3) != RETOUI) {
    KDLOG(10, 21, "Error writing report to host `%s'", host);
    return RETNON;
  }
  // With write buffering the packets may still be queued: the report is
  // only emptied once they have left.
  if (kdq_flush_writes(conn) != -1) {
    KDLOG(10, 21, "Error writing report to host `%s'", host);
    return RETNON;
  }
  // Reached only after every packet was sent and flushed, so any failure above leaves the entries
  // and counters for a later REPORT.
  freereport();
  return RETOUI;
}

void freereport() {
  for (rptentry* e = g_report.first; e != nullptr;) {
    rptentry* next = e->next;
    freeentry(e);
    e = next;
  }
  // Clearing the tail too lets the next addreport start a new list at first.
  g_report.first = g_report.last = nullptr;
  g_report.nerrors = g_report.ndirsnot = g_report.nfilesnot = 0;
  // Forgetting the name means the next not-treated file is counted even if it equals the last one
  // before the report was sent.
  xmfree_str(g_report.lastname);
  g_report.lastname = nullptr;
}

void resetreport() {
  freereport();
  if (g_report.exclist != nullptr) (void)freelist(g_report.exclist);
  // This also clears exclist_loaded, so report.prf is read again on the next addreport.
  g_report = report_state{};
}

}  // namespace qvs
