#pragma once
// The status report: the files that could not be treated during the session
// (read errors, refused criteria, restore failures), kept in memory until the
// master fetches them with the REPORT service.  A preference chooses how much
// is recorded and "report.prf" keeps named files and directories out of it.

#include <cstdint>

#include "lib/common.h"

namespace qvs {

struct pconn;
struct xlist;

// Report modes (srvreportmode) and their REPORT_LEVEL values.
inline constexpr int FULL_REPORT = 32;    // "FULL_REPORT": errors and files
inline constexpr int ERROR_REPORT = 64;   // "ERROR_REPORT": errors only
inline constexpr int SHORT_REPORT = 128;  // "SHORT_REPORT": counters only

// Kind bits of addreport.
inline constexpr int RPT_ERROR = 1;        // an error on this host
inline constexpr int RPT_NOT_TREATED = 2;  // a file not treated

// The exclusion list, in the application directory.
inline constexpr const char* REPORT_PRF = "report.prf";

// One recorded problem.  Strings are owned copies (xmalloc); message and
// criterion may be null.
struct rptentry {
  std::uint16_t code = 0;
  char* name = nullptr;
  char* message = nullptr;
  char* criterion = nullptr;
  rptentry* next = nullptr;
};

struct report_state {
  int srvreportmode = FULL_REPORT;
  rptentry* first = nullptr;  // in the order of addition
  rptentry* last = nullptr;
  long nerrors = 0;             // errors
  long ndirsnot = 0;            // directories not treated
  long nfilesnot = 0;           // other files not treated
  char* lastname = nullptr;     // last file added as not treated (xmalloc)
  bool exclist_loaded = false;  // report.prf looked for (once per process)
  xlist* exclist = nullptr;     // its elements, or null when absent
};
extern report_state g_report;

// Sets srvreportmode from the preference REPORT_LEVEL; without it the mode is
// FULL_REPORT; an unknown value leaves the mode as it was.
void setreportmode();

// Records one problem: kind bits RPT_ERROR / RPT_NOT_TREATED, the error or
// reason code, the full name, the file type bits (S_IFDIR for a directory),
// a message and a criterion (either may be null).  Names kept out by
// report.prf are neither counted nor recorded.  RETOUI, or RETNON when the
// entry could not be stored (logged; the counters still moved).
int addreport(int kind, int code, const char* name, unsigned ftype,
              const char* message, const char* criterion);

// The REPORT service: one NR_FILERR per entry (parameter the code; name,
// message, criterion), then NR_EOFERRS with the three counters, then the
// report is emptied.  RETOUI; RETNON when a packet could not be sent (the
// report is kept).
[[nodiscard]] int rsreport(pconn* conn);

// Empties the report and its counters and forgets the last name.
void freereport();

// Forgets everything, the exclusion list included (tests).
void resetreport();

}  // namespace qvs
