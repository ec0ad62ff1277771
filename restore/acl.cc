/*
 * Converts between aclent_t lists and Linux POSIX ACLs (libacl) through acl(), which takes the
 * commands GETACLCNT, GETACL and SETACL. For backup, sendsolacls reads the preference once, skips
 * links and files without an extended list, then packs each entry into big-endian bytes and adds
 * them as the property "b_solacl". For restore, setsystbinprops passes that property to
 * rstsolacls. rstsolacls checks the size and installs prepare_rstsolacls as g_rst.writer, which
 * gathers the bytes into rcvbuf and sets pending when all have arrived. restore_solacls later
 * unpacks the entries and applies them as the owner. g_solacl holds the switches (-1 until read),
 * the receive buffer and its counters, and a one-directory cache.
 */
#include "restore/acl.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "backup/content.h"
#include "backup/report.h"
#include "core/pref.h"
#include "lib/byteorder.h"
#include "lib/log.h"
#include "lib/xmalloc.h"
#include "restore/driver.h"
#include "restore/props.h"

namespace qvs {

constexpr int log_module = 2501;

constinit solacl_state g_solacl;

namespace {

// Tags with no equivalent give -1, and collect skips them.
int type_of(acl_tag_t tag) {
  switch (tag) {
    case ACL_USER_OBJ:
      return USER_OBJ;
    case ACL_USER:
      return USER;
    case ACL_GROUP_OBJ:
      return GROUP_OBJ;
    case ACL_GROUP:
      return GROUP;
    case ACL_MASK:
      return CLASS_OBJ;
    case ACL_OTHER:
      return OTHER_OBJ;
    default:
      return -1;
  }
}

acl_tag_t tag_of(int type) {
  // The ACL_DEFAULT bit is masked off, so default entries map to the same tags.
  switch (type & ~ACL_DEFAULT) {
    case USER_OBJ:
      return ACL_USER_OBJ;
    case USER:
      return ACL_USER;
    case GROUP_OBJ:
      return ACL_GROUP_OBJ;
    case GROUP:
      return ACL_GROUP;
    case CLASS_OBJ:
      return ACL_MASK;
    case OTHER_OBJ:
      return ACL_OTHER;
    default:
      return ACL_UNDEFINED_TAG;
  }
}

// Appends the entries of one Linux list; `def` marks default entries.  A
// list without a mask gets a class entry equal to its group entry.
bool collect(acl_t a, int def, const struct stat& st,
             std::vector<aclent_t>& out) {
  acl_entry_t e;
  bool mask = false;
  std::uint16_t groupperm = 0;
  // start marks where this list's entries begin, so the mask test only counts entries of this
  // list.
  std::size_t start = out.size();
  // acl_get_entry returns 1 while entries remain; both 0 (the end) and -1 (an error) stop the
  // loop.
  for (int w = ACL_FIRST_ENTRY; acl_get_entry(a, w, &e) == 1;
       w = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t ps;
    if (acl_get_tag_type(e, &tag) != 0 || acl_get_permset(e, &ps) != 0)
      return false;
    const int t = type_of(tag);
    if (t < 0) continue;
    std::uint16_t perm = 0;
    if (acl_get_perm(ps, ACL_READ) == 1) perm |= 4;
    if (acl_get_perm(ps, ACL_WRITE) == 1) perm |= 2;
    if (acl_get_perm(ps, ACL_EXECUTE) == 1) perm |= 1;
    std::int32_t id = 0;
    if (t == USER || t == GROUP) {
      void* q = acl_get_qualifier(e);
      if (q == nullptr) return false;
      id = static_cast<std::int32_t>(t == USER ? *static_cast<uid_t*>(q)
                                               : *static_cast<gid_t*>(q));
      acl_free(q);
    } else if (t == USER_OBJ) {
      id = static_cast<std::int32_t>(st.st_uid);
    } else if (t == GROUP_OBJ) {
      id = static_cast<std::int32_t>(st.st_gid);
      groupperm = perm;
    }
    if (t == CLASS_OBJ) mask = true;
    out.push_back(aclent_t{t | def, id, perm});
  }
  // Example: user rw-, group r--, other r-- with no mask gets an added CLASS_OBJ with permission
  // 4, four entries in all. An empty list gets no class entry.
  if (!mask && out.size() > start)
    out.push_back(aclent_t{CLASS_OBJ | def, 0, groupperm});
  return true;
}

// Returns the count of access entries plus, for a directory, default entries; -1 with errno from
// stat or libacl.
int get_all(const char* path, std::vector<aclent_t>& out) {
  struct stat st;
  if (::stat(path, &st) != 0) return -1;
  acl_t a = acl_get_file(path, ACL_TYPE_ACCESS);
  if (a == nullptr) return -1;
  const bool ok = collect(a, 0, st, out);
  acl_free(a);
  if (!ok) return -1;
  if (S_ISDIR(st.st_mode)) {
    acl_t d = acl_get_file(path, ACL_TYPE_DEFAULT);
    if (d == nullptr) return -1;
    const bool dok = collect(d, ACL_DEFAULT, st, out);
    acl_free(d);
    if (!dok) return -1;
  }
  return static_cast<int>(out.size());
}

// Builds the Linux list of the entries with (or without) ACL_DEFAULT.
// Without named entries the class entry is the group's own limit, which a
// Linux list without a mask expresses in the group entry.
acl_t build(const aclent_t* buf, int n, bool def, bool* any) {
  acl_t a = acl_init(n);
  if (a == nullptr) return nullptr;
  *any = false;
  bool named = false;
  std::uint16_t classperm = 7;
  for (int i = 0; i < n; ++i) {
    if (((buf[i].a_type & ACL_DEFAULT) != 0) != def) continue;
    const int t = buf[i].a_type & ~ACL_DEFAULT;
    if (t == USER || t == GROUP) named = true;
    if (t == CLASS_OBJ) classperm = buf[i].a_perm;
  }
  for (int i = 0; i < n; ++i) {
    if (((buf[i].a_type & ACL_DEFAULT) != 0) != def) continue;
    const int t = buf[i].a_type & ~ACL_DEFAULT;
    if (!named && t == CLASS_OBJ) continue;
    const acl_tag_t tag = tag_of(buf[i].a_type);
    // Any type bits beyond ACL_DEFAULT and 0x3f are refused with EINVAL.
    if (tag == ACL_UNDEFINED_TAG ||
        (buf[i].a_type & ~(ACL_DEFAULT | 0x3f)) != 0) {
      acl_free(a);
      errno = EINVAL;
      return nullptr;
    }
    acl_entry_t e;
    acl_permset_t ps;
    if (acl_create_entry(&a, &e) != 0 || acl_set_tag_type(e, tag) != 0 ||
        acl_get_permset(e, &ps) != 0 || acl_clear_perms(ps) != 0) {
      acl_free(a);
      return nullptr;
    }
    std::uint16_t p = buf[i].a_perm;
    if (!named && t == GROUP_OBJ) p &= classperm;
    if ((p & 4) != 0) (void)acl_add_perm(ps, ACL_READ);
    if ((p & 2) != 0) (void)acl_add_perm(ps, ACL_WRITE);
    if ((p & 1) != 0) (void)acl_add_perm(ps, ACL_EXECUTE);
    (void)acl_set_permset(e, ps);
    if (tag == ACL_USER) {
      const uid_t u = static_cast<uid_t>(buf[i].a_id);
      (void)acl_set_qualifier(e, &u);
    } else if (tag == ACL_GROUP) {
      const gid_t g = static_cast<gid_t>(buf[i].a_id);
      (void)acl_set_qualifier(e, &g);
    }
    *any = true;
  }
  // acl_valid is only checked when at least one entry was added; a kind with no entries comes back
  // as an empty list.
  if (*any && acl_valid(a) != 0) {
    acl_free(a);
    errno = EINVAL;
    return nullptr;
  }
  return a;
}

// Both lists are built before anything is written, so a bad default list leaves the file
// unchanged.
int set_all(const char* path, const aclent_t* buf, int n) {
  bool any = false, anydef = false;
  acl_t a = build(buf, n, false, &any);
  if (a == nullptr) return -1;
  acl_t d = build(buf, n, true, &anydef);
  if (d == nullptr) {
    acl_free(a);
    return -1;
  }
  int rc = 0;
  // A buffer with no access entries is refused with EINVAL.
  if (!any) {
    errno = EINVAL;
    rc = -1;
  }
  if (rc == 0) rc = acl_set_file(path, ACL_TYPE_ACCESS, a);
  // The default list is only written when entries were given; when none are given, the file's
  // existing default list is left as it is.
  if (rc == 0 && anydef) rc = acl_set_file(path, ACL_TYPE_DEFAULT, d);
  // errno is saved across acl_free, so the caller sees the error from libacl.
  const int e = errno;
  acl_free(a);
  acl_free(d);
  errno = e;
  return rc;
}

// Reads SOLARIS_BACKUP_ACL_INFO: "NON" and "0" switch off; another value
// on; absent keeps the default (on).
int decide_switch() {
  const char* v = getpref("SOLARIS_BACKUP_ACL_INFO");
  if (v == nullptr) return 1;
  return (std::strcmp(v, "NON") == 0 || std::strcmp(v, "0") == 0) ? 0 : 1;
}

const char* dest();

}  // namespace

bool restore_switch_on();

namespace {

const char* dest() {
  // "(null)" stands in for the destination in messages when none is set.
  return g_rst.dest_ok ? g_rst.rstdestname.c_str() : "(null)";
}

}  // namespace

int acl(const char* path, int cmd, int nentries, aclent_t* buf) {
  std::vector<aclent_t> all;
  switch (cmd) {
    case GETACLCNT:
      // GETACLCNT ignores nentries and buf.
      return get_all(path, all);
    case GETACL: {
      const int n = get_all(path, all);
      if (n < 0) return -1;
      // A buffer smaller than the list fails with ENOSPC and is left untouched.
      if (n > nentries) {
        errno = ENOSPC;
        return -1;
      }
      std::memcpy(buf, all.data(),
                  sizeof(aclent_t) * static_cast<std::size_t>(n));
      return n;
    }
    case SETACL:
      if (nentries < 0 || nentries > MAX_ACL_ENTRIES) {
        errno = EINVAL;
        return -1;
      }
      return set_all(path, buf, nentries);
    default:
      errno = EINVAL;
      return -1;
  }
}

// Layout: type in bytes 0-3, id in 4-7, permission in 8-9, and two zero bytes so the whole record
// is defined; aclent_unpack reads only the first ten bytes.
void aclent_pack(const aclent_t& e, std::uint8_t* out) {
  put_be32(out, static_cast<std::uint32_t>(e.a_type));
  put_be32(out + 4, static_cast<std::uint32_t>(e.a_id));
  put_be16(out + 8, e.a_perm);
  out[10] = out[11] = 0;
}

aclent_t aclent_unpack(const std::uint8_t* in) {
  return aclent_t{static_cast<int>(get_be32(in)),
                  static_cast<std::int32_t>(get_be32(in + 4)),
                  get_be16(in + 8)};
}

namespace {

// The size of an extended attribute, asked of the open descriptor when
// there is one that can answer (not one opened with O_PATH), else of the
// name.
ssize_t xattr_size(const char* path, int fd, const char* name) {
  if (fd >= 0) {
    const ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
    // Only EBADF, as from an O_PATH descriptor, falls back to the name; every other result of the
    // descriptor call is returned as it is.
    if (n >= 0 || errno != EBADF) return n;
  }
  return ::getxattr(path, name, nullptr, 0);
}

// Whether a file carries a list beyond its mode, as acl_extended_file
// tells, with one attribute lookup for a file that is not a directory (only
// directories have a default list).  1, 0, or -1 when it cannot be told.
// `fd` is the file open, or -1.
int extended_acl(const char* path, int fd, mode_t mode) {
  // The stored form: a 4-byte header, then 8 bytes per entry; the three
  // entries of the mode alone make no extended list.
  constexpr ssize_t mode_only = 4 + 3 * 8;
  const ssize_t a = xattr_size(path, fd, "system.posix_acl_access");
  // Example: an access attribute of 28 bytes holds just the three mode entries, while one more
  // entry makes 36.
  if (a > mode_only) return 1;
  // ENODATA (no attribute) and ENOTSUP (a file system without these attributes) both mean that no
  // list exists.
  if (a < 0 && errno != ENODATA && errno != ENOTSUP) return -1;
  if (!S_ISDIR(mode)) return 0;
  const ssize_t d = xattr_size(path, fd, "system.posix_acl_default");
  if (d > 0) return 1;
  if (d < 0 && errno != ENODATA && errno != ENOTSUP) return -1;
  return 0;
}

}  // namespace

int sendsolacls(const char* fullname, mode_t mode) {
  solacl_state& s = g_solacl;
  // backup_switch is -1 until the first call, so the preference is read and logged only once.
  if (s.backup_switch < 0) {
    s.backup_switch = decide_switch();
    if (s.backup_switch == 0)
      err_log(3, "Backing up default security information `%d'", 0);
    err_log(3, "Backup of SOLARIS_ACL_INFORMATION will %sbe attempted",
            s.backup_switch != 0 ? "" : "NOT ");
  }
  if (s.backup_switch == 0) {
    KDLOG(60, 1,
          "Not sending security information for `%s' - no information "
          "requested",
          fullname);
    return RETOUI;
  }
  // A symbolic link has no list of its own; asking would read its target's.
  if (S_ISLNK(mode)) return RETOUI;
  // Most files carry no list beyond their mode.  Asking whether one exists
  // costs one attribute lookup (two for a directory) where reading it costs
  // three path lookups, and a listing asks for every file.
  if (extended_acl(fullname, g_sbuf.fd, mode) == 0) {
    err_log(4, "No acl specified 4 normal entries only");
    return RETOUI;
  }
  // A list that cannot be read is logged and the record goes on without it:
  // only a failed send ends the record.
  const int n = acl(fullname, GETACLCNT, 0, nullptr);
  if (n < 0) {
    if (errno == ENOTSUP) return RETOUI;  // nothing beyond the mode here
    KDLOG(10, 2, "Error getting the number of acls for file `%s'", fullname);
    err_log(3, "Error getting acl for file `%s'", fullname);
    return RETOUI;
  }
  // Four entries is the mode-only list plus the class entry collect adds, so there is nothing to
  // send.
  if (n == 4) {
    err_log(4, "No acl specified 4 normal entries only");
    return RETOUI;
  }
  if (n > MAX_ACL_ENTRIES) {
    err_log(3, "Error getting acl for file `%s'", fullname);
    return RETOUI;
  }
  err_log(4, "Getting %d acl entries", n);
  std::vector<aclent_t> ents(static_cast<std::size_t>(n));
  // The count and the read are separate calls; if the list grew in between, GETACL fails with
  // ENOSPC and the record goes on without a list.
  const int got = acl(fullname, GETACL, n, ents.data());
  if (got < 0) {
    KDLOG(10, 3, "Error getting the buffer acls list for file `%s'", fullname);
    err_log(3, "Error getting acl for file `%s'", fullname);
    return RETOUI;
  }
  std::vector<std::uint8_t> wire(static_cast<std::size_t>(got) * ACLENT_SIZE);
  for (int i = 0; i < got; ++i)
    aclent_pack(ents[static_cast<std::size_t>(i)],
                wire.data() + static_cast<std::size_t>(i) * ACLENT_SIZE);
  // The only failure that returns RETNON, ending the record.
  if (addbprop("b_solacl", wire.data(), wire.size()) != RETOUI) {
    KDLOG(10, 4, "Error in transmission of buffer");
    err_log(3, "Error getting acl for file `%s'", fullname);
    return RETNON;
  }
  return RETOUI;
}

int setsystbinprops() {
  // Every other property name gets RETNON.
  if (std::strcmp(g_rst.rstpropname, "b_solacl") != 0) return RETNON;
  err_log(1, "Got an acl property for solaris");
  return rstsolacls();
}

int rstsolacls() {
  solacl_state& s = g_solacl;
  s.pending = false;
  s.rcvlen = 0;
  s.rcvseen = 0;
  // The expected size is the property's binary length as announced by g_rst.rstbinleft.
  s.rcvtotal = static_cast<std::size_t>(g_rst.rstbinleft);
  s.bad = false;
  if (!restore_switch_on()) {
    s.bad = true;  // the bytes are dropped unread
  } else if (s.rcvtotal % ACLENT_SIZE != 0 ||
             s.rcvtotal > MAX_ACL_ENTRIES * ACLENT_SIZE || s.rcvtotal == 0) {
    KDLOG(10, 10, "Access control list of %zu bytes for `%s' refused",
          s.rcvtotal, dest());
    (void)addreport(RPT_ERROR, RPT_PERMS, dest(), g_rst.rstcurtype,
                    "Error setting acl: bad access control list", nullptr);
    s.bad = true;
  }
  // The writer is installed even when bad is set, so the property's bytes are still consumed.
  g_rst.writer = &prepare_rstsolacls;
  return RETOUI;
}

// Always returns count, so every byte counts as consumed even when it is dropped.
long prepare_rstsolacls(std::uint8_t* bytes, long count) {
  solacl_state& s = g_solacl;
  (void)restore_switch_on();
  s.rcvseen += static_cast<std::size_t>(count);
  if (s.restore_switch == 0) {
    KDLOG(60, 11,
          "Not restoring security information for `%s' - no information "
          "requested",
          dest());
    return count;
  }
  if (s.bad) return count;
  // The buffer is allocated once at the largest size and reused for later files; rstsolacls keeps
  // rcvtotal within that size.
  if (s.rcvbuf == nullptr) {
    s.rcvbuf.reset(
        static_cast<std::uint8_t*>(xmalloc(MAX_ACL_ENTRIES * ACLENT_SIZE)));
    if (s.rcvbuf == nullptr) {
      s.bad = true;
      return count;
    }
  }
  const std::size_t room = s.rcvtotal - s.rcvlen;
  // Bytes beyond rcvtotal are dropped; pending is set once exactly rcvtotal bytes have been
  // gathered.
  const std::size_t take = std::min(room, static_cast<std::size_t>(count));
  std::memcpy(s.rcvbuf.get() + s.rcvlen, bytes, take);
  s.rcvlen += take;
  if (s.rcvlen == s.rcvtotal) s.pending = true;
  return count;
}

bool restore_switch_on() {
  // The preference is read and logged on the first call only.
  if (g_solacl.restore_switch < 0) {
    g_solacl.restore_switch = decide_switch();
    if (g_solacl.restore_switch != 0)
      err_log(3, "restoring acl for solaris");
    else
      err_log(3, "Don't restore acl for solaris");
  }
  return g_solacl.restore_switch != 0;
}

// For a file restored without a list: when it has an extended list, for example one inherited from
// its parent, the access list is rebuilt from the mode and a directory's default list is deleted.
// When acl_extended_file returns an error, nothing is done.
int rstacl_plain(const char* path) {
  if (!restore_switch_on()) return RETOUI;
  if (acl_extended_file(path) != 1) return RETOUI;
  struct stat st;
  if (::stat(path, &st) != 0) return RETNON;
  acl_t a = acl_from_mode(st.st_mode);
  int rc = a != nullptr ? acl_set_file(path, ACL_TYPE_ACCESS, a) : -1;
  if (a != nullptr) acl_free(a);
  if (rc == 0 && S_ISDIR(st.st_mode)) rc = acl_delete_def_file(path);
  if (rc != 0) {
    const int e = errno;
    err_log(3, "restore_solacls: Error(%d => %s) setting acls for file `%s'", e,
            std::strerror(e), dest());
    return RETNON;
  }
  KDLOG(50, 30, "Inherited access control list removed from `%s'", dest());
  return RETOUI;
}

void acl_cache_reset() { g_solacl.lastdir.clear(); }

bool parent_has_default(const char* path, int dirfd) {
  path_buf& lastdir = g_solacl.lastdir;
  bool& lastans = g_solacl.lastans;
  const char* slash = std::strrchr(path, '/');
  // A path with no "/" has no parent to ask, and the result is false.
  if (slash == nullptr) return false;
  const std::string_view dir(path, static_cast<std::size_t>(slash - path));
  // The answer for the last directory path is reused while the names match.
  if (!lastdir.empty() && lastdir.view() == dir) return lastans;
  char d[40];
  // The parent is reached through its open descriptor dirfd via /proc rather than by name.
  std::snprintf(d, sizeof d, "/proc/self/fd/%d", dirfd);
  acl_t a = acl_get_file(d, ACL_TYPE_DEFAULT);
  lastans = a == nullptr || acl_entries(a) > 0;  // unknown: look at the file
  if (a != nullptr) acl_free(a);
  // A directory name too long for lastdir clears the cache, so it is never reused.
  if (!lastdir.assign(dir)) lastdir.clear();
  return lastans;
}

int get_acl_owner(const aclent_t* entries, int count) {
  for (int i = 0; i < count; ++i)
    if (entries[i].a_type == USER_OBJ) return entries[i].a_id;
  return -1;
}

bool rstacl_pending() { return g_solacl.pending; }

// rcvbuf and rcvtotal are kept; only the progress and the failure flag are cleared.
void rstacl_reset() {
  g_solacl.pending = false;
  g_solacl.rcvlen = 0;
  g_solacl.bad = false;
}

int restore_solacls(const char* path) {
  solacl_state& s = g_solacl;
  s.pending = false;
  // rcvlen is a whole number of entries because rstsolacls required rcvtotal to be a multiple of
  // ACLENT_SIZE.
  const int n = static_cast<int>(s.rcvlen / ACLENT_SIZE);
  std::vector<aclent_t> ents(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    ents[static_cast<std::size_t>(i)] = aclent_unpack(
        s.rcvbuf.get() + static_cast<std::size_t>(i) * ACLENT_SIZE);
  const int owner = get_acl_owner(ents.data(), n);
  if (owner < 0) {
    KDLOG(10, 20, "restore_solacls: Can't find owner in acl for `%s'", dest());
    (void)addreport(RPT_ERROR, RPT_PERMS, dest(), g_rst.rstcurtype,
                    "Error setting acl: no owner entry", nullptr);
    return RETNON;
  }
  err_log(2, "Object owner id %d", owner);
  // The cache is cleared because this call may give a directory default entries, which would make
  // a cached parent answer stale.
  acl_cache_reset();  // a directory may get default entries here
  const uid_t me = ::geteuid();
  bool switched = false;
  if (static_cast<uid_t>(owner) != me) {
    if (::seteuid(static_cast<uid_t>(owner)) != 0)
      err_log(3, "restore_solacls: Error setting euid %d", owner);
    else
      switched = true;
  }
  int rc = acl(path, SETACL, n, ents.data());
  // errno is saved before seteuid, which may change it.
  int e = errno;
  if (switched && ::seteuid(me) != 0)
    err_log(3, "restore_solacls: Error restoring uid ");
  // The retry happens only after the owner's attempt failed with EACCES or EPERM.
  if (rc != 0 && switched && (e == EACCES || e == EPERM)) {
    // The owner cannot reach the file (a parent closed to it): the agent,
    // which may set the list, does it with its own identity.
    KDLOG(30, 21, "restore_solacls: setting acls for `%s' as %d", dest(),
          static_cast<int>(me));
    rc = acl(path, SETACL, n, ents.data());
    e = errno;
  }
  if (rc != 0) {
    err_log(3, "restore_solacls: Error(%d => %s) setting acls for file `%s'", e,
            std::strerror(e), dest());
    char why[300];
    std::snprintf(why, sizeof why, "Error setting acl: %s", std::strerror(e));
    (void)addreport(RPT_ERROR, RPT_PERMS, dest(), g_rst.rstcurtype, why,
                    nullptr);
    return RETNON;
  }
  return RETOUI;
}

}  // namespace qvs
