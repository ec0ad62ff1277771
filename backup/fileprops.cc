#include "backup/fileprops.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

#include "backup/content.h"
#include "backup/listing.h"
#include "codec/checksum.h"
#include "lib/log.h"

namespace qvs {

constexpr int log_module = 2604;

constinit fprops_state g_fprops;

namespace {

// Looks the name of `id` up with the reentrant call, growing its scratch
// buffer when the database asks for more room.  Empty when the id has no
// name.
template <typename Rec, typename Id, typename Fn, typename Name>
void lookup_name(Id id, Fn fn, Name Rec::*field, bounded_str<255>& out) {
  out.clear();
  std::vector<char> scratch(1024);
  for (int tries = 0; tries < 6; ++tries) {
    Rec rec{};
    Rec* res = nullptr;
    const int rc = fn(id, &rec, scratch.data(), scratch.size(), &res);
    if (rc == ERANGE) {
      scratch.resize(scratch.size() * 4);
      continue;
    }
    if (rc == 0 && res != nullptr && res->*field != nullptr) {
      if (!out.assign(res->*field)) out.clear();
    }
    return;
  }
}

}  // namespace

const char* ftyptoa(unsigned mode) {
  // The whole value first: 1 and 2 carry no type bits.
  const unsigned type =
      mode == S_IFOBJ_VAL || mode == S_IFDEV_VAL ? mode : mode & 0xF000u;
  const char* name = name_of(ftype_names, static_cast<int>(type));
  return name != nullptr ? name : "unknown";
}

unsigned atoftyp(const char* name) {
  return static_cast<unsigned>(code_of(ftype_names, name, 0));
}

int sendiniprops() {
  if (addsprop(ZEB_SVERSION_NAME, AGENT_VERSION) != RETOUI ||
      addnprop("n_ckstype", g_chksum.chksumtype) != RETOUI ||
      addsprop("s_htype", AGENT_HTYPE) != RETOUI ||
      addnprop("n_ucase", 0) != RETOUI) {
    KDLOG(10, 1, "sendiniprop() : RETNON");
    return RETNON;
  }
  return RETOUI;
}

int sendcosmprops(const lstreq& req, const struct stat& st) {
  bool ok =
      (req.host.empty() || addsprop("s_host", req.host) == RETOUI) &&
      (req.volume.empty() || addsprop("s_volum", req.volume) == RETOUI) &&
      (req.location.empty() || addsprop("s_locat", req.location) == RETOUI) &&
      (req.component.empty() || addsprop("s_cmpnt", req.component) == RETOUI) &&
      addnprop("n_modtim", st.st_mtime) == RETOUI &&
      addnprop("n_fsize", st.st_size) == RETOUI;
  if (!ok) {
    KDLOG(10, 2, "Error sending cosmetic file properties");
    return RETNON;
  }
  return RETOUI;
}

int sendstdprops(const char* fullname, const struct stat& st) {
  bool ok = addnprop("n_mode", st.st_mode) == RETOUI;
  // The access control list follows the mode; the ACL module installs its
  // emitter here.
  // Only a failed send ends the record: when the emitter fails with the
  // buffer still in place, the record goes on without the list.
  // A Notes database is sent from a copy; its name is no file of this host.
  if (ok && g_fprops.pfnsendacl != nullptr &&
      g_bkp.regular_file != LIST_NOTES &&
      g_fprops.pfnsendacl(fullname, st.st_mode) != RETOUI) {
    ok = g_sbuf.ptfbuf != nullptr && g_sbuf.fbufsize != 0;
    if (ok) KDLOG(20, 6, "No access control list sent for `%s'", fullname);
  }
  ok = ok && addnprop("n_atime", st.st_atime) == RETOUI &&
       addnprop("n_mtime", st.st_mtime) == RETOUI &&
       addnprop("n_ctime", st.st_ctime) == RETOUI;
  if (!ok) {
    KDLOG(10, 3, "Error sending standard file properties");
    return RETNON;
  }
  return RETOUI;
}

int sendownprops(const struct stat& st) {
  fprops_state& s = g_fprops;
  if (!s.have_uid || s.last_uid != st.st_uid) {
    lookup_name<passwd>(st.st_uid, getpwuid_r, &passwd::pw_name, s.last_usr);
    s.last_uid = st.st_uid;
    s.have_uid = true;
  }
  if (!s.have_gid || s.last_gid != st.st_gid) {
    lookup_name<group>(st.st_gid, getgrgid_r, &group::gr_name, s.last_grp);
    s.last_gid = st.st_gid;
    s.have_gid = true;
  }
  if (addnpropu("n_uid", st.st_uid) != RETOUI ||
      addnpropu("n_gid", st.st_gid) != RETOUI ||
      addsprop("s_usr", s.last_usr) != RETOUI ||
      addsprop("s_grp", s.last_grp) != RETOUI) {
    KDLOG(10, 4, "Error sending file ownership properties");
    return RETNON;
  }
  return RETOUI;
}

int sendunixprops(const struct stat& st, const char* sympt,
                  const char* hardlink) {
  bool ok = addnpropu("n_dev", st.st_dev) == RETOUI &&
            addnpropu("n_ino", st.st_ino) == RETOUI &&
            addnpropu("n_nlink", st.st_nlink) == RETOUI &&
            addnpropu("n_rdev", st.st_rdev) == RETOUI &&
            addnprop("n_size", st.st_size) == RETOUI;
  if (ok && sympt != nullptr) ok = addsprop("s_fslnk", sympt) == RETOUI;
  if (ok && hardlink != nullptr) ok = addsprop("s_flink", hardlink) == RETOUI;
  if (!ok) {
    KDLOG(10, 5, "Error sending special unix file properties");
    return RETNON;
  }
  return RETOUI;
}

}  // namespace qvs
