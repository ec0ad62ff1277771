// Backup criteria: the request's properties and the checks on the walker's
// current file.  The filter language is backup/filter.cc.

#include "backup/criteria.h"

#include <strings.h>

#include <charconv>
#include <cstring>

#include "backup/fsclass.h"
#include "backup/listing.h"
#include "backup/report.h"
#include "core/kdqvars.h"
#include "core/pref.h"
#include "lib/log.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"

namespace qvs {

// The module number that KDLOG and refuse attach to this file's messages; the filter compiler logs
// under the same number.
constexpr int log_module = 2601;

// Constant-initialised from crit_state's member defaults, so list_excluded starts at -1 (not read
// yet) and no pointer holds anything to free before the first request.
constinit crit_state g_crit;

namespace {

// Nulls the pointer after freeing, so freeing the same field again in inibkpcrits or setbkupcrits
// does nothing.
void freestr(char*& p) {
  if (p != nullptr) (void)xmfree(p);
  p = nullptr;
}

// Nulls the pointer after xregfree, so the next inibkpcrits or setbkupcrits does not release the
// same compiled expression twice.
void freexreg(xregexp*& r) {
  xregfree(r);
  r = nullptr;
}

// A refusal: the code for the walker and the log line every refusal leaves,
// under the name of the check that refused.
int refuse(int code, const char* check) {
  // The walker reads the reason from g_bkp.bkperrcode; the ZEB_* codes passed here (62 to 69) fit
  // its 16 bits.
  g_bkp.bkperrcode = static_cast<std::uint16_t>(code);
  // Both calls sit under the level-20 gate; the attributes naming the refusing check belong to the
  // kd_log line that follows them.
  if (kd_log_gate(20)) {
    kd_log_attrs(check, log_module, 20, 3);
    kd_log("Bad end: filters does not match for file `%s'",
           g_bkp.bkpfullcmpname.c_str());
  }
  // Every check returns this value directly, so a refusal always reads RETNON.
  return RETNON;
}

bool list_excluded() {
  // Read once and cached: a missing preference or any value other than exactly YES or 1 caches 0.
  // inibkpcrits never resets this field, so the first reading holds for the rest of the process.
  if (g_crit.list_excluded < 0) {
    const char* v = getpref("LIST_EXCLUDED");
    g_crit.list_excluded =
        v != nullptr && (std::strcmp(v, "YES") == 0 || std::strcmp(v, "1") == 0)
            ? 1
            : 0;
  }
  return g_crit.list_excluded == 1;
}

// The value of property `name` of e, or null.
const char* prop(xelem* e, const char* name) {
  // A null slot from xgetprop is treated as an absent property.
  char** v = xgetprop(e, name);
  return v != nullptr ? *v : nullptr;
}

// "%ld" of a time property; unchanged when it does not parse.
void readtime(xelem* e, const char* name, unsigned flag, std::int64_t* out) {
  const char* v = prop(e, name);
  if (v == nullptr) return;
  // The flag is set as soon as the property exists, even when its value does not parse; the check
  // then compares against whatever *out already held, because inibkpcrits clears the flags but not
  // the times.
  g_crit.timeflags |= flag;
  while (*v == ' ' || *v == '\t') v++;
  std::int64_t t = 0;
  // Leading blanks are skipped above; from_chars then reads the leading digits and ignores what
  // follows, so " 1200 s" gives 1200, while "+1200" fails to parse and leaves *out unchanged.
  auto r = std::from_chars(v, v + std::strlen(v), t);
  if (r.ec == std::errc{}) *out = t;
}

const char* component_name() {
  // Falls back to the directory name when no file name is set yet, so a message about a bad
  // expression still names a component.
  return !g_bkp.bkpfullcmpname.empty() ? g_bkp.bkpfullcmpname.c_str()
                                       : g_bkp.bkpdirname.c_str();
}

void regerror_log(const char* text) {
  KDLOG(20, 4, "Regular expression error: %s", text);
}

// Compiles s_rexi or s_rexe into *out, keeping a copy of its text.
void readrexp(xelem* e, const char* name, xregexp** out, char** text) {
  const char* v = prop(e, name);
  if (v == nullptr) return;
  // The library's error callback is redirected to regerror_log only for the duration of xregcmp;
  // the previous handler is restored before anything else can report through it.
  void (*saved)(const char*) = g_xreg.pxregexerror;
  g_xreg.pxregexerror = &regerror_log;
  *out = xregcmp(v);
  g_xreg.pxregexerror = saved;
  // On failure *out stays null and no text is kept, so the checks run as if the expression had not
  // been given; the caller has already freed both fields.
  if (*out == nullptr) {
    KDLOG(20, 5, "Bad regular expression `%s' in listing of component `%s'", v,
          component_name());
    return;
  }
  *text = xmstrdup(v).release();
}

}  // namespace

void inibkpcrits(bool all) {
  // Resetting bkpcritsmatch to 0 makes the next check evaluate the file instead of returning its
  // cached match.
  g_crit.bkpcritsmatch = 0;
  g_crit.bkpunchanged = false;
  // With all false, the compiled criteria stay in place for the next file of the same walk.
  if (!all) return;
  g_crit.timeflags = 0;
  // Filter, expressions and their texts are freed and nulled together, so a later request cannot
  // find a text without its compiled form.
  freefndnode(g_crit.filter);
  g_crit.filter = nullptr;
  freexreg(g_crit.rexi);
  freexreg(g_crit.rexe);
  freestr(g_crit.fltrtext);
  freestr(g_crit.rexitext);
  freestr(g_crit.rexetext);
  // A restriction of one request must not leak into the next one.
  g_crit.xdev = false;
  g_crit.xdevnum = 0;
  g_crit.allowedfs = 0;
  g_crit.sndunchanged = false;
}

int setbkupcrits(xelem* e, bool sndunchanged) {
  // Stored before the element is looked at, so it applies even when e is null.
  g_crit.sndunchanged = sndunchanged;
  // A null element keeps whatever criteria are already in place; the check for the listing kind is
  // still installed below.
  if (e != nullptr) {
    if (const char* v = prop(e, "s_allowedfs"); v != nullptr) {
      KDLOG(50, 10, "Receive ALLOWEDFSPROP with value: %s", v);
      // Each known value maps to a set of FS_* classes. An unknown value gives 0, which the checks
      // treat as no restriction rather than as excluding every directory.
      if (std::strcmp(v, "ALL_EXCEPT_NFS") == 0)
        g_crit.allowedfs = FS_NORMAL | FS_OTHER;
      else if (std::strcmp(v, "NORMAL_FS") == 0)
        g_crit.allowedfs = FS_NORMAL;
      else if (std::strcmp(v, "ALL_FS") == 0)
        g_crit.allowedfs = FS_NORMAL | FS_NFS | FS_OTHER;
      else
        g_crit.allowedfs = 0;
    }
    // A missing property or INIT leaves the device restriction as it was; only inibkpcrits(true)
    // clears it.
    if (const char* v = prop(e, "s_xdev");
        v != nullptr && std::strcmp(v, "INIT") != 0) {
      // Leading number as atoi reads it, but wide enough for Linux devices.
      const char* p = v;
      while (*p == ' ' || *p == '\t') p++;
      std::int64_t dev = 0;
      // A value that does not start with a number restricts to device 0; text after the number is
      // ignored, so " 2049abc" gives 2049.
      if (std::from_chars(p, p + std::strlen(p), dev).ec != std::errc{})
        dev = 0;
      g_crit.xdev = true;
      g_crit.xdevnum = dev;
      KDLOG(40, 11, "Request to restrict listing to files on device `%lld'",
            static_cast<long long>(dev));
    }
    readtime(e, "n_mteq", MT_EQ, &g_crit.mtimeq);
    readtime(e, "n_mtgt", MT_GT, &g_crit.mtimegt);
    readtime(e, "n_mtlt", MT_LT, &g_crit.mtimelt);

    // Unlike the file-system and device properties, the filter and both expressions are cleared
    // whenever an element is given, so a request without s_fltr, s_rexi or s_rexe runs without
    // them.
    freefndnode(g_crit.filter);
    g_crit.filter = nullptr;
    freestr(g_crit.fltrtext);
    if (const char* v = prop(e, "s_fltr"); v != nullptr) {
      // filter_cmp returns null on any syntax error; the listing then runs with no filter, and the
      // filter's text is kept only when compilation succeeded.
      g_crit.filter = filter_cmp(v);
      if (g_crit.filter == nullptr)
        KDLOG(20, 12, "Bad filter `%s' in listing of component `%s'", v,
              component_name());
      else
        g_crit.fltrtext = xmstrdup(v).release();
    }
    freexreg(g_crit.rexi);
    freestr(g_crit.rexitext);
    readrexp(e, "s_rexi", &g_crit.rexi, &g_crit.rexitext);
    freexreg(g_crit.rexe);
    freestr(g_crit.rexetext);
    readrexp(e, "s_rexe", &g_crit.rexe, &g_crit.rexetext);
  }

  // Listing kinds 1 and 3 share the stat-based check, 4 the object check and 6 the Notes check;
  // any other kind only logs and leaves pfnbk_check_crits as it was.
  switch (g_bkp.regular_file) {
    case 1:
    case 3:
      g_bkp.pfnbk_check_crits = &std_match_crits;
      break;
    case 4:
      g_bkp.pfnbk_check_crits = &obj_match_crits;
      break;
    case 6:
      g_bkp.pfnbk_check_crits = &notes_match_crits;
      break;
    default:
      KDLOG(50, 13, "Unknown type: %d", g_bkp.regular_file);
      break;
  }
  // Always RETOUI, even when the filter or an expression failed to compile.
  return RETOUI;
}

void endbkpcrits() {
  // Only the filter is released; the expressions and all three texts stay until the next
  // inibkpcrits(true) or setbkupcrits with an element.
  freefndnode(g_crit.filter);
  g_crit.filter = nullptr;
}

int std_match_crits() {
  // A file already judged a match is not checked again until inibkpcrits clears bkpcritsmatch.
  if (g_crit.bkpcritsmatch != 0) return RETOUI;
  const struct stat& st = g_bkp.bkpstbuf;
  const char* full = g_bkp.bkpfullcmpname.c_str();
  const unsigned ftype = st.st_mode & S_IFMT;

  // Directories get only the file-system, device and unchanged tests, then the filter; time
  // conditions and expressions apply to other types only, so the walk still enters directories
  // that would fail them.
  if (ftype == S_IFDIR) {
    if (g_crit.allowedfs != 0) {
      // is_fs classifies the directory's file system; refusal needs no common bit, e.g. NORMAL_FS
      // against an NFS directory.
      int cls = is_fs(full, static_cast<std::uint64_t>(st.st_dev));
      if ((cls & g_crit.allowedfs) == 0) {
        KDLOG(20, 20, "%s : excluding directory `%s': not in requested FS %d",
              g_bkp.service, full, g_crit.allowedfs);
        (void)addreport(RPT_NOT_TREATED, ZEB_FSEXCLUDED, full, ftype,
                        "File system excluded", nullptr);
        return refuse(ZEB_FSEXCLUDED, __func__);
      }
    }
    // Only directories are compared with the device, which is what keeps the walk from entering
    // another device; files inside a kept directory are not compared.
    if (g_crit.xdev && static_cast<std::int64_t>(st.st_dev) != g_crit.xdevnum) {
      KDLOG(40, 21, "excluding dir `%s' in FS: %lld not in Current FS:%lld ",
            full, static_cast<long long>(st.st_dev),
            static_cast<long long>(g_crit.xdevnum));
      (void)addreport(RPT_NOT_TREATED, ZEB_FSEXCLUDED, full, ftype,
                      "Not in current File System", nullptr);
      return refuse(ZEB_FSEXCLUDED, __func__);
    }
    // A directory not modified since n_mtgt is still listed, and is marked unchanged only when
    // sndunchanged asks for unchanged entries; its ctime is not consulted.
    if (g_crit.sndunchanged && (g_crit.timeflags & MT_GT) &&
        st.st_mtime <= g_crit.mtimegt)
      g_crit.bkpunchanged = true;
  } else {
    // n_mteq needs the exact second.
    if ((g_crit.timeflags & MT_EQ) && st.st_mtime != g_crit.mtimeq) {
      KDLOG(20, 22, "Time not match for file: %s", full);
      return refuse(ZEB_TIMES, __func__);
    }
    // Not modified means both mtime and ctime at or before n_mtgt, so a change of owner or mode
    // still lists the file: with mtimegt 1000, mtime 900 and ctime 1100 the test passes.
    if ((g_crit.timeflags & MT_GT) && st.st_mtime <= g_crit.mtimegt &&
        st.st_ctime <= g_crit.mtimegt) {
      // With sndunchanged the file is kept but marked unchanged instead of being refused.
      if (!g_crit.sndunchanged) {
        KDLOG(20, 23, "Time not modify for file: %s", full);
        return refuse(ZEB_NOTMODIFIED, __func__);
      }
      g_crit.bkpunchanged = true;
    }
    // n_mtlt is strict: an mtime equal to it is refused.
    if ((g_crit.timeflags & MT_LT) && st.st_mtime >= g_crit.mtimelt) {
      KDLOG(20, 22, "Time not match for file: %s", full);
      return refuse(ZEB_TIMES, __func__);
    }
    // An inclusion match accepts the file at once, skipping the exclusion expression and the
    // filter. Without a match, the file is refused only when no exclusion expression exists;
    // otherwise the exclusion decides.
    if (g_crit.rexi != nullptr) {
      if (xregxec(g_crit.rexi, full) == 1) {
        g_crit.bkpcritsmatch = ~0u;
        return RETOUI;
      }
      if (g_crit.rexe == nullptr) {
        KDLOG(40, 24, "No exclude regular expression specified, so aborting");
        return refuse(ZEB_NOINCLUDE, __func__);
      }
    }
    // An excluded file is always refused, but is reported only when LIST_EXCLUDED is on.
    if (g_crit.rexe != nullptr && xregxec(g_crit.rexe, full) == 1) {
      KDLOG(30, 25, "File `%s' meets exclusion regexp `%s'", full,
            g_crit.rexetext != nullptr ? g_crit.rexetext : "");
      if (list_excluded())
        (void)addreport(RPT_NOT_TREATED, ZEB_EXCLUDED, full, ftype,
                        "Match exclusion filter", g_crit.rexetext);
      return refuse(ZEB_EXCLUDED, __func__);
    }
  }

  // file_match stats bkpfname itself instead of using bkpstbuf, so a name that cannot be stat'ed
  // is refused as not matching.
  if (g_crit.filter != nullptr &&
      file_match(g_bkp.bkpfname.c_str(), g_crit.filter) != RETOUI) {
    KDLOG(40, 26, "Filter does not match for file `%s'", full);
    (void)addreport(RPT_NOT_TREATED, ZEB_NOFILTER, full, ftype,
                    "Doesn't match filter", g_crit.fltrtext);
    return refuse(ZEB_NOFILTER, __func__);
  }
  // Caches the match for repeated calls on the same file.
  g_crit.bkpcritsmatch = ~0u;
  return RETOUI;
}

int obj_match_crits() {
  if (g_crit.bkpcritsmatch != 0) return RETOUI;
  const char* full = g_bkp.bkpfullcmpname.c_str();
  // Object listings have no time tests; the expressions decide first, then the file-system class
  // of bkpstbuf's device. Reports give type 1, the value fileprops.h names S_IFOBJ.
  bool included = false;
  if (g_crit.rexi != nullptr) {
    if (xregxec(g_crit.rexi, full) == 1) {
      included = true;
    } else if (g_crit.rexe == nullptr) {
      KDLOG(40, 24, "No exclude regular expression specified, so aborting");
      (void)addreport(RPT_NOT_TREATED, ZEB_NOINCLUDE, full, 1, nullptr,
                      g_crit.rexitext);
      return refuse(ZEB_NOINCLUDE, __func__);
    }
  }
  // Unlike std_match_crits, an inclusion match does not return at once: it only skips the
  // exclusion test, and the file-system class is still checked.
  if (!included && g_crit.rexe != nullptr && xregxec(g_crit.rexe, full) == 1) {
    KDLOG(30, 25, "File `%s' meets exclusion regexp `%s'", full,
          g_crit.rexetext != nullptr ? g_crit.rexetext : "");
    (void)addreport(RPT_NOT_TREATED, ZEB_EXCLUDED, full, 1, nullptr,
                    g_crit.rexetext);
    return refuse(ZEB_EXCLUDED, __func__);
  }
  // There is no device or filter test for objects.
  if (g_crit.allowedfs != 0) {
    int cls = is_fs(full, static_cast<std::uint64_t>(g_bkp.bkpstbuf.st_dev));
    if ((cls & g_crit.allowedfs) == 0) {
      KDLOG(40, 27, "Excluding dir `%s' because not in requested FS", full);
      (void)addreport(RPT_NOT_TREATED, ZEB_FSEXCLUDED, full, 1, nullptr,
                      nullptr);
      return refuse(ZEB_FSEXCLUDED, __func__);
    }
  }
  g_crit.bkpcritsmatch = ~0u;
  return RETOUI;
}

int notes_match_crits() {
  // A database without contents is one the Notes helper found unchanged;
  // directories never have any.
  if (g_bkp.bkpfhandle == -1 && !S_ISDIR(g_bkp.bkpstbuf.st_mode))
    g_crit.bkpunchanged = true;
  // No criteria apply to Notes listings; every entry matches.
  g_crit.bkpcritsmatch = ~0u;
  return RETOUI;
}

int isprocdir(const char* dirname) {
  // Only the exact name "/proc" counts; "/proc/" or a subdirectory does not.
  if (dirname == nullptr || std::strcmp(dirname, "/proc") != 0) return RETNON;
  const char* v = getpref("SAVE_PROC_DIR");
  // A missing SAVE_PROC_DIR or one reading 0 gives RETOUI; any nonzero number gives RETNON.
  return v == nullptr || kdq_atoi(v) == 0 ? RETOUI : RETNON;
}

int instrings(const char* list, const char* name, bool case_sensitive) {
  if (list == nullptr || name == nullptr) return RETNON;
  const std::size_t nlen = std::strlen(name);
  // Walks the '|'-separated entries in place. An entry matches only when its length equals name's,
  // so a prefix never matches: with "tmp|var" and "va", both entries have length 3 and the result
  // is RETNON. An empty entry, as in "a||b", matches only an empty name.
  for (const char* p = list;;) {
    const char* bar = std::strchr(p, '|');
    std::size_t len =
        bar != nullptr ? static_cast<std::size_t>(bar - p) : std::strlen(p);
    if (len == nlen && (case_sensitive ? std::strncmp(p, name, len) == 0
                                       : ::strncasecmp(p, name, len) == 0))
      return RETOUI;
    if (bar == nullptr) return RETNON;
    p = bar + 1;
  }
}

int bkp_noerror() {
  // Case is ignored whenever NOERROR_IGNORE_CASE exists, whatever its value.
  const bool cs = kdqpref("NOERROR_IGNORE_CASE") == nullptr;
  const char* full = g_bkp.bkpfullcmpname.c_str();
  const char* dirs = kdqpref("NOERROR_DIRS");
  const char* files = kdqpref("NOERROR_FILES");
  // NOERROR_DIRS is matched against the directory name and NOERROR_FILES against the full name;
  // either hit suppresses the error.
  if ((dirs != nullptr &&
       instrings(dirs, g_bkp.bkpdirname.c_str(), cs) == RETOUI) ||
      (files != nullptr && instrings(files, full, cs) == RETOUI)) {
    KDLOG(60, 30, "Error on file `%s' must NOT be reported", full);
    return RETOUI;
  }
  KDLOG(10, 31, "Error on file `%s' must be reported", full);
  return RETNON;
}

const char* zeberrmsg(int code) {
  // ZEB_NOBACKUP and any other code give null, so a caller gets no text for them.
  switch (code) {
    case ZEB_NOFILTER:
      return "Does not match filter";
    case ZEB_BADSPEC:
      return "Bad file specification";
    case ZEB_TIMES:
      return "Times do not match";
    case ZEB_NOTMODIFIED:
      return "File/directory not modified since specified date";
    case ZEB_NOINCLUDE:
      return "Does not match inclusion filter";
    case ZEB_EXCLUDED:
      return "Match exclusion filter";
    case ZEB_FSEXCLUDED:
      return "File system excluded";
    default:
      return nullptr;
  }
}

}  // namespace qvs
