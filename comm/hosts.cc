// Host-name lookups through the private hosts file and the system resolver.

#include "comm/hosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "comm/conn.h"
#include "comm/packet.h"
#include "core/kdqvars.h"
#include "core/pref.h"
#include "lib/byteorder.h"
#include "lib/log.h"
#include "lib/unique_fd.h"
#include "lib/xmalloc.h"

namespace qvs {

namespace {
constexpr int log_module = 2010;

// Largest hosts file read into memory.
constexpr off_t hostfile_max = 16L * 1024 * 1024;

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }

// Copies `v` into dst of `size` bytes; false when it does not fit.
bool copy_bounded(char* dst, std::size_t size, std::string_view v) {
  // The terminating zero needs one byte, so a string fits only when shorter than `size`: with size
  // 8, "abcdefg" (7 bytes) is copied and "abcdefgh" is refused, leaving dst unchanged.
  if (v.size() + 1 > size) return false;
  std::memcpy(dst, v.data(), v.size());
  dst[v.size()] = '\0';
  return true;
}

// One parsed line: address word and at most 5 names.
struct host_line {
  std::string_view addr;
  std::string_view names[HOSTFILE_MAX_NAMES];
  int nnames = 0;
};

// Splits a line into its words.  False for a line to skip: no second word,
// or an address word too long for the record.
bool parse_line(std::string_view line, host_line* out, const char* file) {
  // A '#' starts a comment, as in the system's hosts file.
  if (const auto h = line.find('#'); h != std::string_view::npos) {
    line = line.substr(0, h);
  }
  std::size_t i = 0;
  // Words are separated by spaces, tabs or '\r', so a file with CRLF line ends parses like one
  // with LF ends.
  auto next_word = [&]() -> std::string_view {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t b = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    return line.substr(b, i - b);
  };
  out->addr = next_word();
  if (out->addr.empty()) return false;
  if (out->addr.size() > HOSTFILE_ADDR_MAX) {
    KDLOG(10, 1, "Address `%.*s...' too long in file '%s', line skipped",
          static_cast<int>(HOSTFILE_ADDR_MAX), out->addr.data(), file);
    return false;
  }
  out->nnames = 0;
  for (std::string_view w = next_word(); !w.empty(); w = next_word()) {
    // The length test comes before the count test, so an over-long name is skipped and logged
    // without using one of the five places.
    if (w.size() > HOSTFILE_NAME_MAX) {
      KDLOG(10, 2, "Name `%.32s...' too long in file '%s', name skipped",
            w.data(), file);
      continue;
    }
    if (out->nnames == HOSTFILE_MAX_NAMES) break;
    out->names[out->nnames++] = w;
  }
  // A line holding only an address, or only over-long names, yields no names and is skipped.
  return out->nnames > 0;
}

// The first address of a host entry, or INADDR_NONE.
in_addr_t first_addr(const hostent* he) {
  // Only a 4-byte IPv4 entry with at least one address gives a result; anything else is reported
  // as INADDR_NONE, which gethinaddr treats as unresolved.
  if (he == nullptr || he->h_addrtype != AF_INET || he->h_length != 4 ||
      he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) {
    return INADDR_NONE;
  }
  in_addr_t a;
  std::memcpy(&a, he->h_addr_list[0], 4);
  return a;
}

void strip_at_dot(char* name) {
  if (char* dot = std::strchr(name, '.')) *dot = '\0';
}

}  // namespace

constinit hosts_state g_hosts;

void hosts_reset() { g_hosts = hosts_state{}; }

void readhostprefs() {
  // The preferences are read once; rhostby_init clears the flag so that they are read again.
  if (g_hosts.prefs_read) return;
  g_hosts.prefs_read = true;
  const char* f = kdqpref("KDQ_HOSTFILE");
  if (f == nullptr || *f == '\0') {
    KDLOG(30, 10, "KDQ_HOSTFILE not specified - using default routines");
  } else if (!copy_bounded(g_hosts.hostfile, sizeof g_hosts.hostfile, f)) {
    KDLOG(10, 11, "KDQ_HOSTFILE `%.64s...' too long - using default routines",
          f);
  }
  // Any nonzero KDQ_ONLYHOSTFILE turns the system resolver off, leaving the hosts file as the only
  // source.
  g_hosts.use_resolver = pref_int("KDQ_ONLYHOSTFILE", 0) == 0;
}

int readhostfile(const char* name, const char* addr) {
  readhostprefs();
  const char* file = g_hosts.hostfile;
  if (*file == '\0') return RETNON;
  struct stat st {};
  // A file larger than hostfile_max is refused in the same way as one that cannot be stat'ed.
  if (::stat(file, &st) != 0 || st.st_size > hostfile_max) {
    KDLOG(10, 20, "Could not stat file '%s'", file);
    return RETNON;
  }
  unique_fd fd(::open(file, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    KDLOG(10, 21, "Can't open [%s]", file);
    return RETNON;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  xmem_ptr<char> text(static_cast<char*>(xmalloc(size + 1)));
  if (text == nullptr) {
    KDLOG(10, 22, "Can't xmalloc [%d]", static_cast<int>(size + 1));
    return RETNON;
  }
  std::size_t got = 0;
  while (got < size) {
    const ssize_t r = ::read(fd.get(), text.get() + got, size - got);
    // On an error or an early end of file, the lines read so far are still searched.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  const std::string_view all(text.get(), got);
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t eol = all.find('\n', pos);
    if (eol == std::string_view::npos) eol = all.size();
    const std::string_view line = all.substr(pos, eol - pos);
    // For the last line without '\n', eol equals the size and pos moves past it, which ends the
    // loop.
    pos = eol + 1;
    host_line hl;
    if (!parse_line(line, &hl, file)) continue;
    bool match = addr != nullptr && hl.addr == addr;
    for (int i = 0; !match && name != nullptr && i < hl.nnames; ++i) {
      match = hl.names[i] == name;
    }
    if (!match) continue;
    (void)copy_bounded(g_hosts.found_addr, sizeof g_hosts.found_addr, hl.addr);
    for (int i = 0; i < hl.nnames; ++i) {
      (void)copy_bounded(g_hosts.found_names[i], sizeof g_hosts.found_names[i],
                         hl.names[i]);
    }
    g_hosts.found_nnames = hl.nnames;
    if (name != nullptr) {
      KDLOG(60, 23, "Found main_name=`%s',# aliases=%d", g_hosts.found_names[0],
            hl.nnames - 1);
    } else {
      KDLOG(60, 24, "Found host address=`%s', # aliases=%d", g_hosts.found_addr,
            hl.nnames - 1);
    }
    return RETOUI;
  }
  return RETNON;
}

hostent* set_myhost() {
  hosts_state& h = g_hosts;
  h.he = hostent{};
  // The first name on the line becomes the official name and the others become aliases; at most
  // four aliases are kept, followed by the null that ends the list.
  h.he.h_name = h.found_names[0];
  int na = 0;
  for (int i = 1; i < h.found_nnames && na < HOSTFILE_MAX_NAMES - 1; ++i) {
    h.he_aliases[na++] = h.found_names[i];
  }
  h.he_aliases[na] = nullptr;
  h.he.h_aliases = h.he_aliases;
  // The address word is always dotted: it is converted without the
  // ALPHA_HOSTS test, which would otherwise refuse every address when names
  // may begin with digits.
  if (::inet_aton(h.found_addr, &h.he_addr) == 0) {
    // An address word that inet_aton rejects yields an entry whose only address is INADDR_NONE.
    h.he_addr.s_addr = INADDR_NONE;
  }
  h.he_addrs[0] = reinterpret_cast<char*>(&h.he_addr);
  h.he_addrs[1] = nullptr;
  h.he.h_addrtype = AF_INET;
  h.he.h_length = 4;
  h.he.h_addr_list = h.he_addrs;
  return &h.he;
}

hostent* mygethostbyname(const char* name) {
  readhostprefs();
  if (name == nullptr) return nullptr;
  // A name listed in the hosts file never reaches the resolver, even when the resolver would
  // answer differently.
  if (g_hosts.hostfile[0] != '\0' && readhostfile(name, nullptr) == RETOUI) {
    return set_myhost();
  }
  if (g_hosts.use_resolver) {
    hostent* he = ::gethostbyname(name);
    // A resolver answer of another family is dropped, so callers can rely on 4-byte addresses.
    if (he != nullptr && he->h_addrtype == AF_INET) return he;
  }
  KDLOG(10, 30, "Bad end %s", name);
  return nullptr;
}

hostent* mygethostbyaddr(const void* addr, int len, int family) {
  readhostprefs();
  if (family != AF_INET) {
    KDLOG(10, 40, "Host is of wrong family %d", family);
    return nullptr;
  }
  if (len != 4) {
    KDLOG(10, 41, "Host address length is wrong (%d instead of %d)", len, 4);
    return nullptr;
  }
  char dotted[INET_ADDRSTRLEN];
  // The dotted form built here is both the key searched in the hosts file and the text of the
  // failure log.
  if (::inet_ntop(AF_INET, addr, dotted, sizeof dotted) == nullptr) {
    return nullptr;
  }
  if (g_hosts.hostfile[0] != '\0' && readhostfile(nullptr, dotted) == RETOUI) {
    return set_myhost();
  }
  if (g_hosts.use_resolver) {
    hostent* he = ::gethostbyaddr(addr, 4, AF_INET);
    if (he != nullptr) return he;
  }
  KDLOG(10, 42, "Bad end %s", dotted);
  return nullptr;
}

in_addr_t myinet_addr(const char* text) {
  if (text == nullptr || std::strcmp(text, "NOTDEFINED") == 0) {
    return INADDR_NONE;
  }
  if (const char* alpha = kdqpref("ALPHA_HOSTS");
      alpha != nullptr && text[0] != '\0' && std::strchr(alpha, text[0])) {
    return INADDR_NONE;
  }
  in_addr a{};
  if (::inet_aton(text, &a) == 0) return INADDR_NONE;
  return a.s_addr;
}

in_addr_t gethinaddr(const char* host, int* err) {
  // 0, not INADDR_NONE, is the failure value here, and *err is left untouched for "NOTDEFINED".
  if (host == nullptr || std::strcmp(host, "NOTDEFINED") == 0) return 0;
  const in_addr_t a = myinet_addr(host);
  if (a != INADDR_NONE) return a;
  const in_addr_t b = first_addr(mygethostbyname(host));
  if (b == INADDR_NONE) {
    if (err != nullptr) *err = rerr_open_failed;
    return 0;
  }
  return b;
}

int mygethostname(char* buf, std::size_t size) {
  char sys[HOSTFILE_NAME_MAX + 2] = {};
  // Passing one byte less than the buffer keeps its last zero, so the name stays terminated even
  // when gethostname truncates it.
  if (buf == nullptr || size == 0 || ::gethostname(sys, sizeof sys - 1) != 0) {
    KDLOG(10, 50, "Trouble in gethostname function");
    return RETNON;
  }
  KDLOG(40, 51, "gethostname returned: %s", sys);
  for (char* p = sys; *p != '\0'; ++p) {
    *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  if (g_hosts.strip_domain != 0) {
    if (const char* dot = std::strchr(sys, '.')) {
      KDLOG(20, 52, "Warning - domainname %s in host name %s discarded", dot,
            sys);
      strip_at_dot(sys);
    }
  }
  if (!copy_bounded(buf, size, sys)) {
    KDLOG(10, 53, "Trouble in gethostname function");
    return RETNON;
  }
  const char* forced = kdqpref("KDQ_HOSTNAME");
  // Without KDQ_HOSTNAME the result is the system name, lowered and possibly stripped.
  if (forced == nullptr) return RETOUI;
  KDLOG(40, 54, "KDQ_HOSTNAME: %s", forced);
  // Here buf already holds the system name, yet RETNON is returned.
  if (std::strlen(forced) + 1 > size) {
    KDLOG(10, 55, "Warning - KDQ_HOSTNAME `%s' too long !", forced);
    return RETNON;
  }
  const in_addr_t fa = gethinaddr(forced);
  if (fa == 0) {
    KDLOG(10, 56,
          "Warning ! Could not get internet address for KDQ_HOSTNAME `%s'",
          forced);
    return RETOUI;
  }
  // KDQ_HOSTNAME replaces the system name only when both resolve to the same address; otherwise
  // buf keeps the system name and the result is still RETOUI.
  if (fa == gethinaddr(sys)) {
    (void)copy_bounded(buf, size, forced);
    return RETOUI;
  }
  KDLOG(10, 57,
        "Warning ! Internet address for KDQ_HOSTNAME `%s' different to that "
        "of local host `%s'",
        forced, sys);
  return RETOUI;
}

int local_domain(const char* name, const char* local) {
  if (local == nullptr) local = g_vars.localhost.c_str();
  const char* a = std::strchr(name, '.');
  const char* b = std::strchr(local, '.');
  // A name with no domain matches every domain: "alpha" against "beta.example" gives 1.
  if (a == nullptr || b == nullptr) return 1;
  // The comparison starts at the first dot and ignores case, so "a.Example.org" and
  // "b.example.ORG" share a domain.
  return ::strcasecmp(a, b) == 0 ? 1 : 0;
}

const char* peer_host(const pconn* c, const char* none) {
  return c != nullptr && c->remotehost != nullptr ? c->remotehost : none;
}

int getpeerhost(char* name, int sockfd, int* resv) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getpeername(sockfd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) {
    KDLOG(10, 60, "Warning ! can't get peer name for socket %d", sockfd);
    return RETNON;
  }
  in_addr peer{};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    peer = sin->sin_addr;
    port = get_be16(&sin->sin_port);
  } else if (ss.ss_family == AF_INET6 &&
             IN6_IS_ADDR_V4MAPPED(
                 &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr)) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    // Bytes 12 to 15 of an IPv4-mapped IPv6 address hold the IPv4 address, so such peers are
    // treated like plain IPv4 ones.
    std::memcpy(&peer, &s6->sin6_addr.s6_addr[12], 4);
    port = get_be16(&s6->sin6_port);
  } else {
    KDLOG(10, 60, "Warning ! can't get peer name for socket %d", sockfd);
    return RETNON;
  }
  // Ports 512 to 1023 count as reserved; port 511 or 1024 gives 0.
  if (resv != nullptr) *resv = port >= 512 && port <= 1023 ? 1 : 0;

  const hostent* he = mygethostbyaddr(&peer, 4, AF_INET);
  if (he == nullptr) {
    KDLOG(10, 61, "Could not get name of machine from which request came");
    return RETNON;
  }
  if (he->h_name == nullptr || he->h_name[0] == '\0') {
    KDLOG(10, 62, "Host entry found for address, but name not specified");
    return RETNON;
  }
  if (he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) {
    KDLOG(10, 63, "Host entry found for addr, but addr list not specified");
    return RETNON;
  }
  char rname[PEERHOST_LEN];
  if (!copy_bounded(rname, sizeof rname, he->h_name)) {
    KDLOG(10, 64, "Could not get name of machine from which request came");
    return RETNON;
  }
  // After stripping, the name has no dot, so local_domain returns 1 and the forward lookup below
  // always runs.
  if (g_hosts.strip_domain != 0 && std::strchr(rname, '.') != nullptr) {
    strip_at_dot(rname);
    KDLOG(40, 65, "modified peer machine name: '%s'", rname);
  }
  // A name in another domain is returned as the reverse lookup gave it; only a name in the local
  // domain, or one without a domain, is confirmed by a forward lookup.
  if (local_domain(rname) == 0) {
    (void)copy_bounded(name, PEERHOST_LEN, rname);
    return RETOUI;
  }
  // This lookup overwrites the static entry `he` came from when both go through the hosts file,
  // which is why rname was copied out first.
  const hostent* fwd = mygethostbyname(rname);
  if (fwd == nullptr) {
    KDLOG(10, 66, "Couldn't look up address for remote host %s", rname);
    return RETNON;
  }
  // The peer is accepted only when one of the forward entry's 4-byte addresses equals the address
  // it connected from.
  for (char** a = fwd->h_addr_list;
       fwd->h_length == 4 && a != nullptr && *a != nullptr; ++a) {
    if (std::memcmp(*a, &peer, 4) == 0) {
      if (!copy_bounded(name, PEERHOST_LEN,
                        fwd->h_name != nullptr ? fwd->h_name : rname)) {
        return RETNON;
      }
      return RETOUI;
    }
  }
  char dotted[INET_ADDRSTRLEN] = {};
  (void)::inet_ntop(AF_INET, &peer, dotted, sizeof dotted);
  KDLOG(40, 67, "Host address mismatch");
  KDLOG(40, 68, "Host addr %s is not listed for host %s", dotted, rname);
  return RETNON;
}

void rhostby_init() {
  // A lookup made before the preference file was loaded (the local name
  // checked against KDQ_HOSTNAME) must not hide KDQ_HOSTFILE and
  // KDQ_ONLYHOSTFILE given there: they are read afresh on the next lookup.
  g_hosts.prefs_read = false;
  g_hosts.hostfile[0] = '\0';
  g_hosts.use_resolver = true;
  // The current value is the default, so STRIP_DOMAIN stays as it was when the preference is
  // absent.
  g_hosts.strip_domain = pref_int("STRIP_DOMAIN", g_hosts.strip_domain);
}

}  // namespace qvs
