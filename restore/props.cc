/*
 * Turns the properties of a restore stream, one name and value at a time in g_rst.rstpropname and
 * rstpropval, into a destination path and the saved attributes of the current record. setnameprop
 * collects component, location, volume and host; once both component and location are present,
 * setdest checks them, applies any redirection and sets rstdestname and dest_ok. setrstprop and
 * setfileprop record mode, times, owners, link targets, block size and key checksum in g_rprops,
 * filtered by the criteria that inirstpropcrits sets, and inirstprops clears them again.
 * setuniprop and setbinprop start writers for data properties, and rstnum parses every bounded
 * number.
 */
#include "restore/props.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "backup/report.h"
#include "lib/log.h"
#include "lib/xmalloc.h"
#include "restore/acl.h"
#include "restore/confine.h"
#include "restore/driver.h"
#include "restore/redirect.h"
#include "restore/writers.h"

namespace qvs {

constexpr int log_module = 2501;

constinit rprops_state g_rprops;

namespace {

// Once dest_ok is cleared, messages show "(null)" instead of a refused or stale name.
const char* dest() {
  return g_rst.dest_ok ? g_rst.rstdestname.c_str() : "(null)";
}

// A component names one entry: no "/" inside (the root's "/" excepted), not
// "..".  "." names the directory of the location itself (the record of the
// directory sent with its entries).  A location may not climb with "..".
// Anything else could put a file outside the tree being restored.
bool safe_component(std::string_view c) {
  if (c == "/" || c == ".") return true;
  if (c.empty() || c == "..") return false;
  return c.find('/') == std::string_view::npos;
}

// Splits on "/" and rejects any piece equal to "..", including the piece after the last slash;
// empty pieces from "//" pass. "/a/../b" fails on its third piece, while "/a/..b" passes.
bool safe_path(std::string_view p) {
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

// The volume that names objects: their records go to a restore command.
constexpr std::string_view OBJ_VOLUME = "zeb_objects:";

// The volume of Lotus Notes databases: they have no place of their own on
// this host, and are restored only where a redirection puts them.
constexpr std::string_view NOTES_VOLUME = "Lotus_Notes:";

// A name is taken from the root: a location or volume without a leading
// "/" would put the file in the agent's working directory.
bool rooted(std::string_view volume, std::string_view location) {
  // An empty volume is allowed, and the object and Notes volume names pass without a leading "/";
  // the location must always start with one.
  if (!volume.empty() && !volume.starts_with('/') && volume != OBJ_VOLUME &&
      volume != NOTES_VOLUME)
    return false;
  return location.starts_with('/');
}

// Records a destination that will not be restored, as an error that was not treated.
void refuse_dest(const char* name, const char* why) {
  (void)addreport(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, name,
                  g_rst.rstcurtype, why, nullptr);
}

void owner_check(uid_t owner, bool resolved) {
  // With no impersonated user, or one with id 0, nothing is checked; otherwise an owner that
  // differs or could not be resolved is reported once per file, because rstownerok goes false.
  const uid_t imp = g_rprops.impuser != nullptr ? *g_rprops.impuser : 0;
  if (imp == 0) return;
  if (resolved && owner == imp) return;
  if (g_rst.rstownerok) {
    g_rst.rstownerok = false;
    (void)addreport(RPT_NOT_TREATED, RPT_OWNER, dest(), g_rst.rstcurtype,
                    "Not owner", nullptr);
  }
}

// Reports a name that does not fit: as much of it as the report keeps.
void report_long(std::string_view loc, std::string_view cmp) {
  path_buf n;
  (void)(n.append(loc.substr(0, n.capacity())) && n.append('/') &&
         n.append(cmp.substr(0, n.capacity() - n.size())));
  (void)addreport(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, n.c_str(),
                  g_rst.rstcurtype, "File name too long", nullptr);
}

// The last user and group names looked up, with their numbers: a restore
// meets long runs of files of one owner.
struct name_cache {
  bounded_str<255> name;
  // False forces a lookup; it is also false after a name longer than 255 bytes, so such a name is
  // looked up every time.
  bool valid = false;
  // A miss is cached as well, so a run of files with an unknown owner costs one lookup.
  bool found = false;
  unsigned id = 0;
};
constinit name_cache g_usrcache, g_grpcache;

bool lookup_user(const char* name, uid_t* uid) {
  name_cache& c = g_usrcache;
  // Looks up only when the name differs from the cached one; a miss stores id 0 and returns false.
  if (!c.valid || c.name.view() != name) {
    const passwd* pw = ::getpwnam(name);
    c.valid = c.name.assign(name);
    c.found = pw != nullptr;
    c.id = pw != nullptr ? pw->pw_uid : 0;
  }
  *uid = c.id;
  return c.found;
}

bool lookup_group(const char* name, gid_t* gid) {
  name_cache& c = g_grpcache;
  // Same as lookup_user, for groups through getgrnam.
  if (!c.valid || c.name.view() != name) {
    const group* gr = ::getgrnam(name);
    c.valid = c.name.assign(name);
    c.found = gr != nullptr;
    c.id = gr != nullptr ? gr->gr_gid : 0;
  }
  *gid = c.id;
  return c.found;
}

// A number of a long field; 0 when absent or out of range.
long to_long(const char* v) {
  long long n = 0;
  return rstnum(v, LONG_MIN, LONG_MAX, &n) ? static_cast<long>(n) : 0;
}

// An int field, as atoi gave it for the numbers it could hold: 0 when
// absent or out of range.
int to_int(const char* v) {
  long long n = 0;
  return rstnum(v, INT_MIN, INT_MAX, &n) ? static_cast<int>(n) : 0;
}

// Owners travel unsigned; a negative number wraps as a C int does (-1 is
// the largest id).
constexpr long long id_min = INT_MIN;
// "-1" parses to -1, which becomes 4294967295 as a 32-bit id; "4294967296" is refused.
constexpr long long id_max = UINT32_MAX;

}  // namespace

// Bit 1 is times, 2 permissions, 8 ownership by name, 4 ownership by id and 16 no restore of files
// changed since the backup; name wins over id, so mode 12 gives ownership by name only.
void inirstpropcrits(int mode) {
  rprops_state& p = g_rprops;
  p.rsttimes = (mode & 1) != 0;
  p.rstperms = (mode & 2) != 0;
  p.rstownbyname_on = (mode & 8) != 0;
  p.rstownbyid_on = (mode & 4) != 0 && !p.rstownbyname_on;
  p.checktime = (mode & 16) != 0;
  err_log(4, "Restoration of times%s in force", p.rsttimes ? "" : " not");
  err_log(4, "Restoration of permissions%s in force", p.rstperms ? "" : " not");
  if (p.rstownbyname_on)
    err_log(4, "Restoration of ownership by name in force");
  else if (p.rstownbyid_on)
    err_log(4, "Restoration of ownership by id in force");
  else
    err_log(4, "Restoration of ownership not in force");
  if (p.checktime)
    err_log(4, "Restoration of files modified since backup inhibited");
  else
    err_log(4, "Unconditional restoration of all files");
}

void inirstprops(bool full) {
  rprops_state& p = g_rprops;
  // Without full, only the record's attributes are cleared; with full, the effective user and
  // group ids are also read again.
  if (full) {
    p.myuid = ::geteuid();
    p.mygid = ::getegid();
    // The user and group databases may have changed since the last restore.
    g_usrcache.valid = g_grpcache.valid = false;
  }
  p.rdev = 0;
  p.mode = 0;
  p.atime = p.mtime = 0;
  p.usrname.clear();
  p.grpname.clear();
  p.fslnk.clear();
  p.flink.clear();
  p.objrst.reset();
  p.crysm = 0;
  p.crysm_received = false;
  p.dvbksz = 0;
  rstacl_reset();
}

void setdest() {
  rst_state& r = g_rst;
  // Cleared first, so any refusal below leaves the record with no destination.
  r.dest_ok = false;
  r.rstdestname.clear();
  r.rstisobject = false;
  // Every check comes before a path is built: the component, the location and volume against "..",
  // and the rooted rule.
  if (!safe_component(r.component.view()) || !safe_path(r.location.view()) ||
      !safe_path(r.volume.view()) ||
      !rooted(r.volume.view(), r.location.view())) {
    KDLOG(10, 1, "Destination of `%s' in `%s' refused: not a plain name",
          r.component.c_str(), r.location.c_str());
    refuse_dest(r.component.c_str(), "file name refused");
    return;
  }
  path_buf d;
  // Volume "" with location "/home/u" and component "f" gives "/home/u/f"; component "." with
  // location "/home/u/" gives "/home/u", and the root stays "/".
  bool ok = d.assign(r.volume.view()) && d.append(r.location.view());
  if (r.component.view() == ".") {
    // The directory itself.
    while (ok && d.size() > 1 && d.view().ends_with('/'))
      d.truncate(d.size() - 1);
  } else {
    if (ok && !r.location.view().ends_with('/')) ok = d.append('/');
    if (ok) ok = d.append(r.component.view());
  }
  if (!ok) {
    KDLOG(10, 2, "Destination of `%s' in `%s' too long", r.component.c_str(),
          r.location.c_str());
    refuse_dest(r.component.c_str(), "File name too long");
    return;
  }
  KDLOG(50, 3, "Before test on redirection, destination file is `%s'",
        d.c_str());
  bool toolong = false;
  std::size_t base = 1;
  // Returns the redirected name or null and may change base; toolong refuses the record outright.
  const char* red = doredirect(d.c_str(), r.srchost.c_str(), &toolong, &base);
  if (toolong) {
    refuse_dest(d.c_str(), "File name too long");
    return;
  }
  // A redirected name keeps the base that doredirect gave and is marked strict for the later
  // lookups below it.
  if (red != nullptr) {
    KDLOG(30, 4, "Redirection applied : `%s' transformed to `%s'", d.c_str(),
          red);
    (void)r.rstdestname.assign(red);
    r.rstconversion = true;
    r.destbase = base;
    r.deststrict = true;
    if (!r.rstdestname.view().starts_with('/')) {
      // A rule to a relative directory: the agent's working directory.
      KDLOG(10, 7, "Redirected name `%s' of `%s' refused: not absolute", red,
            d.c_str());
      refuse_dest(d.c_str(), "redirected name not absolute");
      r.rstdestname.clear();
      return;
    }
  } else if (r.volume.view() == NOTES_VOLUME) {
    KDLOG(10, 9, "No redirection for the Notes database `%s': refused",
          d.c_str());
    refuse_dest(d.c_str(),
                "Notes databases are restored through a redirection");
    return;
  } else if (r.confine) {
    // The master restores into its destinations only (its rules may not
    // cover this record's host).
    KDLOG(10, 8, "No redirection covers `%s' (host `%s'): refused", d.c_str(),
          r.srchost.c_str());
    refuse_dest(d.c_str(), "no redirection covers this name");
    return;
  } else {
    (void)r.rstdestname.assign(d.view());
    r.destbase = 1;
    r.deststrict = false;
  }
  // A host that does not fit leaves desthost empty rather than cut short.
  if (!r.desthost.assign(r.srchost.view())) r.desthost.clear();
  r.dest_ok = true;
  // Names on the object volume are flagged, so that their records go to the object restore path.
  if (r.rstdestname.view().starts_with(OBJ_VOLUME)) {
    r.rstisobject = true;
    KDLOG(30, 5, "setdest: %s is object", r.rstdestname.c_str());
  }
  KDLOG(30, 6, "Exiting : destination is `%s' ", r.rstdestname.c_str());
}

int setnameprop() {
  rst_state& r = g_rst;
  const std::string_view n(r.rstpropname);
  const char* v = r.rstpropval;
  if (n == "s_cmpnt") {
    KDLOG(50, 10, "Component property is : `%s'", v);
    // A second component within a record renames the file; this is only logged.
    if ((r.rststatus & ST_CMPNT) != 0)
      KDLOG(30, 11, "renaming of file `%s' as `%s'", r.component.c_str(), v);
    // An overlong component clears itself, its flag and dest_ok, so setdest cannot run until a
    // component that fits arrives; the property still counts as handled.
    if (!r.component.assign(v)) {
      KDLOG(10, 12, "Component `%.255s...' too long", v);
      r.component.clear();
      r.rststatus &= ~ST_CMPNT;
      r.dest_ok = false;
      report_long(r.location.view(), v);
      return RETOUI;
    }
    r.rststatus |= ST_CMPNT;
    // setdest runs when the second of component and location arrives and again on each later
    // change of either; volume and host do not trigger it, so they only take effect if they come
    // before.
    if ((r.rststatus & ST_LOCAT) != 0) setdest();
    return RETOUI;
  }
  if (n == "s_locat") {
    KDLOG(50, 13, "Location property is : `%s'", v);
    if (!r.location.assign(v)) {
      KDLOG(10, 14, "Location `%.255s...' too long", v);
      r.location.clear();
      r.rststatus &= ~ST_LOCAT;
      r.dest_ok = false;
      report_long(v, r.component.view());
      return RETOUI;
    }
    r.rststatus |= ST_LOCAT;
    if ((r.rststatus & ST_CMPNT) != 0) setdest();
    return RETOUI;
  }
  if (n == "s_volum") {
    KDLOG(50, 15, "Volume property is : `%s'", v);
    if (!r.volume.assign(v)) {
      // An overlong volume is dropped, leaving it empty, rather than refusing the record.
      KDLOG(10, 16, "Volume `%.255s...' too long: ignored", v);
      r.volume.clear();
    }
    return RETOUI;
  }
  if (n == "s_host") {
    KDLOG(50, 17, "Host property is : `%s'", v);
    if (!r.srchost.assign(v)) r.srchost.clear();
    return RETOUI;
  }
  return RETNON;
}

int setrstprop() {
  rst_state& r = g_rst;
  rprops_state& p = g_rprops;
  const std::string_view n(r.rstpropname);
  const char* v = r.rstpropval;
  // Properties whose criterion is off are mostly declined with RETNON; s_usr and n_uid are still
  // handled so that owner_check sees them.
  const bool anyown = p.rstownbyname_on || p.rstownbyid_on;
  if (n == "n_mode") {
    if (!p.rstperms) return RETNON;
    // A value that rstnum refuses gives mode 0.
    p.mode = static_cast<mode_t>(to_int(v));
    r.rststatus |= ST_MODE;
    return RETOUI;
  }
  if (n == "n_rdev") {
    p.rdev = static_cast<dev_t>(to_long(v));
    return RETOUI;
  }
  if (n == "n_atime") {
    if (!p.rsttimes) return RETNON;
    p.atime = static_cast<std::time_t>(to_long(v));
    r.rststatus |= ST_ATIME;
    return RETOUI;
  }
  if (n == "n_mtime") {
    // The mtime is also kept when only checktime is on, because the comparison needs it.
    if (!p.rsttimes && !p.checktime) return RETNON;
    p.mtime = static_cast<std::time_t>(to_long(v));
    r.rststatus |= ST_MTIME;
    // The file there now, looked up below the destination (an unreachable
    // one is refused when it is written).
    struct stat st;
    int dir = -1;
    const char* last = nullptr;
    // Only an accepted absolute destination is compared; a file there with an mtime equal to or
    // newer than the backup's (1000 against 1000, say) makes rsttimeok false and is reported as
    // newer.
    if (p.checktime && r.dest_ok && r.rstdestname.view().starts_with('/') &&
        rst_at(r.rstdestname.c_str(), r.destbase, r.deststrict, false, &dir,
               &last) == 0 &&
        ::fstatat(dir, last, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_mtime >= p.mtime) {
      r.rsttimeok = false;
      (void)addreport(RPT_NOT_TREATED, RPT_NEWER, r.rstdestname.c_str(),
                      r.rstcurtype, "modified more recently than backup",
                      nullptr);
      err_log(4, "Not restoring `%s' - modified more recently than backup",
              r.rstdestname.c_str());
    }
    return RETOUI;
  }
  if (n == "s_usr") {
    // An empty user name is declined.
    if (*v == '\0') return RETNON;
    uid_t found_uid = 0;
    const bool found = lookup_user(v, &found_uid);
    // A found user is recorded only when ownership is restored; an unknown name is kept as text
    // only for ownership by name.
    if (found) {
      if (anyown) {
        p.usr_uid = found_uid;
        r.rststatus |= ST_USR;
      }
    } else {
      if (p.rstownbyname_on && !p.usrname.assign(v)) p.usrname.clear();
      if (anyown)
        err_log(3,
                "Warning - could not find file owner for specified user `%s'",
                v);
    }
    owner_check(found_uid, found);
    return RETOUI;
  }
  if (n == "s_grp") {
    // Groups are declined without an ownership criterion, and they have no owner check.
    if (*v == '\0' || !anyown) return RETNON;
    gid_t found_gid = 0;
    if (lookup_group(v, &found_gid)) {
      p.grp_gid = found_gid;
      r.rststatus |= ST_GRP;
    } else {
      if (p.rstownbyname_on && !p.grpname.assign(v)) p.grpname.clear();
      err_log(3, "Warning - could not find file group for specified group `%s'",
              v);
    }
    return RETOUI;
  }
  if (n == "n_uid") {
    long long n = 0;
    const bool got = rstnum(v, id_min, id_max, &n);
    const auto u = static_cast<uid_t>(n);
    // The uid is stored only when ownership is restored and the number parsed, but the owner check
    // runs in either case.
    if (anyown && got) {
      p.uid = u;
      r.rststatus |= ST_UID;
      KDLOG(60, 20, "Uid number %lu read from property `%s'",
            static_cast<unsigned long>(u), r.rstpropname);
    }
    owner_check(u, got);
    return RETOUI;
  }
  if (n == "n_gid") {
    if (!anyown) return RETNON;
    long long n = 0;
    p.gid = rstnum(v, id_min, id_max, &n) ? static_cast<gid_t>(n) : 0;
    r.rststatus |= ST_GID;
    return RETOUI;
  }
  if (n == "s_fslnk" || n == "s_flink") {
    const bool sym = n == "s_fslnk";
    path_buf& t = sym ? p.fslnk : p.flink;
    // A target that does not fit, or a hard link target that climbs with "..", clears dest_ok and
    // is reported under the destination name as it stands.
    if (!t.assign(v) || (!sym && !safe_path(v))) {
      KDLOG(10, 21, "Link target of `%s' refused", dest());
      t.clear();
      r.dest_ok = false;
      (void)addreport(RPT_ERROR | RPT_NOT_TREATED, RPT_LINK_FAILED,
                      r.rstdestname.c_str(), r.rstcurtype,
                      "link target refused", nullptr);
      return RETOUI;
    }
    r.rststatus |= sym ? ST_FSLNK : ST_FLINK;
    return RETOUI;
  }
  return RETNON;
}

int setfileprop() {
  rst_state& r = g_rst;
  rprops_state& p = g_rprops;
  const std::string_view n(r.rstpropname);
  const char* v = r.rstpropval;
  if (n == "s_typeobj") {
    KDLOG(50, 30, "Request to restore device");
    return RETOUI;
  }
  if (n == "n_dvbksz") {
    KDLOG(50, 31, "Request to bufferize output writing in blocks of `%s'", v);
    const long b = to_long(v);
    // A block is held in memory: the same bound as a data block.
    if (b > 0 && b <= RST_MAX_PAYLOAD) {
      if (setbufwr(b)) p.dvbksz = b;
    } else if (b > RST_MAX_PAYLOAD) {
      KDLOG(10, 32, "Output block size %ld too large: ignored", b);
    }
    return RETOUI;
  }
  if (n == "n_crysm") {
    long long c = 0;
    // A value rstnum refuses leaves crysm and crysm_received as they were, though the log still
    // prints crysm.
    if (rstnum(v, INT_MIN, INT_MAX, &c)) {
      p.crysm = static_cast<int>(c);
      p.crysm_received = true;
    }
    KDLOG(50, 33, "Received check sum for encryption key used : `%s' (%ld)", v,
          static_cast<long>(p.crysm));
    return RETOUI;
  }
  return RETNON;
}

int setprocprop() {
  rst_state& r = g_rst;
  rprops_state& p = g_rprops;
  if (std::strcmp(r.rstpropname, "s_objrst") != 0) return RETNON;
  // The command is kept only for object records that were not redirected; it is copied with its
  // terminator, and objrst stays null if the allocation fails.
  if (r.rstcurtype == RST_OBJ && !r.rstconversion) {
    if ((r.rststatus & ST_CMPNT) != 0)
      err_log(5, "Warning - renaming of file `%s' as `%s'", r.component.c_str(),
              r.rstpropval);
    const std::size_t n = std::strlen(r.rstpropval);
    p.objrst.reset(static_cast<char*>(xmalloc(n + 1)));
    if (p.objrst != nullptr) std::memcpy(p.objrst.get(), r.rstpropval, n + 1);
  }
  return RETOUI;
}

void setuniprop() {
  rst_state& r = g_rst;
  const std::string_view n(r.rstpropname);
  if (n == "u_bdata") {
    // The writer is cleared first, so a writer that fails to start leaves none; chunkmode is set
    // whether a writer started or not.
    r.writer = nullptr;
    if (r.rstcurtype == RST_OBJ || r.rstcurtype == RST_DEV) {
      const int rc = r.rstcurtype == RST_OBJ ? iniobjwr() : inidevwr();
      if (rc != RETOUI) {
        KDLOG(10, 40, "binary data received, but could not be treated !");
        r.writer = nullptr;
      }
    } else {
      KDLOG(10, 41,
            "binary data received, but could not be treated - wrong type !");
    }
    r.chunkmode = true;
    return;
  }
  if (n == "u_ftrnc") {
    // The truncation goes to the report only while the file's output is open; otherwise it is only
    // logged.
    if (g_rout.rstfileopen) {
      KDLOG(10, 42, "File `%s'  TRUNCATED ! Restored versions UNRELIABLE",
            dest());
      (void)addreport(RPT_ERROR | RPT_NOT_TREATED, RPT_TRUNCATED, dest(),
                      r.rstcurtype, "badly read during backup", nullptr);
    } else {
      KDLOG(50, 43,
            "Rcv TRUNCATED prop for file `%s' - restore unreliable (but not "
            "restored)",
            dest());
    }
  }
}

void setbinprop() {
  rst_state& r = g_rst;
  const std::string_view n(r.rstpropname);
  // Cleared before any branch, so a property that starts no writer leaves none in place.
  r.writer = nullptr;
  if (n == "b_fsiz") {
    if (r.rstcurtype == RST_REG) {
      if (inibinwr() != RETOUI) {
        KDLOG(10, 50, "Bad end");
        r.writer = nullptr;
      }
    } else if (r.rstbinleft > 0) {
      KDLOG(20, 51,
            "Data received for `%s' which is not a reg file - discarded",
            dest());
    }
    return;
  }
  // System properties are tried next, then the block writer; an unknown name of exactly four
  // characters is not logged.
  if (setsystbinprops() == RETOUI) return;
  const int rc = iniblkwr();
  if (rc == RETNON && n.size() != 4) {
    KDLOG(20, 52, "unknown binary property `%s' received - ignored",
          r.rstpropname);
  }
}

bool rstnum(const char* text, long long lo, long long hi, long long* out) {
  // Skips spaces, tabs and newlines, takes an optional sign and needs at least one digit; text
  // after the digits is ignored, so " 42abc" gives 42 and "abc" fails.
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  const bool neg = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p < '0' || *p > '9') return false;
  // The magnitude, stopped as soon as it leaves every range asked for.
  constexpr unsigned long long cap = 1ULL << 63;
  unsigned long long m = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned d = static_cast<unsigned>(*p - '0');
    if (m > (cap - d) / 10) return false;
    m = m * 10 + d;
  }
  if (neg) {
    // "-9223372036854775808" has magnitude cap and becomes LLONG_MIN; a negative value is compared
    // with lo only, and a positive one with hi only.
    const long long v = m == cap ? LLONG_MIN : -static_cast<long long>(m);
    if (v < lo) return false;
    *out = v;
    return true;
  }
  if (m >= cap || static_cast<long long>(m) > hi) return false;
  *out = static_cast<long long>(m);
  return true;
}

}  // namespace qvs
