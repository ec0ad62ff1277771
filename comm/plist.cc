// Element and list transfer in NR_OK bodies.

#include "comm/plist.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "comm/packet.h"
#include "comm/transfer.h"
#include "lib/blockpool.h"
#include "lib/log.h"
#include "lib/xmalloc.h"

namespace qvs {

namespace {
constexpr int log_module = 2018;

constexpr char new_elem_marker[] = "u_nwelm";

// Fills pool blocks with items and sends each full one.  An item counts
// name + value + 2 bytes against the block size, even where fewer bytes are
// written (the element marker has no value, the list end is one byte).
class plist_writer {
 public:
  plist_writer(pconn* c, int* err) : c_(c), err_(err) {}
  ~plist_writer() {
    if (block_ != nullptr) rxmfree(block_);
  }

  // Appends `n` bytes that count `counted` bytes in the size rule.
  bool add(const char* a, std::size_t an, const char* b, std::size_t bn,
           std::size_t counted) {
    const std::size_t n = an + bn;
    if (block_ != nullptr && used_ + counted > PLIST_BLOCK) {
      if (!send()) return false;
    }
    if (block_ == nullptr) {
      std::size_t size = PLIST_BLOCK;
      if (counted > PLIST_BLOCK) {
        // An item larger than a block travels alone in a body of its size.
        const std::size_t limit =
            g_pkt.maxtcpwrite != 0 ? static_cast<std::size_t>(g_pkt.maxtcpwrite)
                                   : static_cast<std::size_t>(pkt_max_body);
        if (n > limit || n > static_cast<std::size_t>(pkt_max_body)) {
          KDLOG(10, 1, "Property of %zu bytes too long for one packet", n);
          *err_ = rerr_max_tcp;
          return false;
        }
        size = n;
      }
      block_ = static_cast<char*>(rxmalloc(size));
      if (block_ == nullptr) {
        *err_ = rerr_memory;
        return false;
      }
      used_ = 0;
    }
    std::memcpy(block_ + used_, a, an);
    std::memcpy(block_ + used_ + an, b, bn);
    used_ += n;
    if (counted > PLIST_BLOCK) return send();
    return true;
  }

  bool pair(const char* name, const char* value) {
    const std::size_t nl = std::strlen(name) + 1;
    const std::size_t vl = std::strlen(value) + 1;
    return add(name, nl, value, vl, nl + vl);
  }

  // Sends what the block holds.
  bool send() {
    if (block_ == nullptr) return true;
    int len = static_cast<int>(used_);
    void* b = block_;
    block_ = nullptr;
    used_ = 0;
    // rwrite owns the block from here, on failure too.
    return rwrite(c_, NR_OK, 0, b, &len, 0, b, &rxmfree, err_) == 1;
  }

 private:
  pconn* c_;
  int* err_;
  char* block_ = nullptr;
  std::size_t used_ = 0;
};

// Text of an integer list property (set with xlmodiprop).
const char* pnode_value(const xpnode* p, char (&buf)[16]) {
  if (p->ival) {
    std::snprintf(buf, sizeof buf, "%d", static_cast<int>(xpnode_ival(p)));
    return buf;
  }
  return p->value != nullptr ? p->value : "";
}

// A copy of `v` for a property value, or null.
char* dup_value(std::string_view v) {
  auto* s = static_cast<char*>(xmalloc(v.size() + 1));
  if (s == nullptr) return nullptr;
  std::memcpy(s, v.data(), v.size());
  s[v.size()] = '\0';
  return s;
}

// Position in a received body.
struct body_reader {
  const char* p;
  const char* end;
  // The next zero-terminated string, or false when the body has no
  // terminator left.
  bool next(std::string_view* out) {
    if (p >= end) return false;
    const void* z = std::memchr(p, 0, static_cast<std::size_t>(end - p));
    if (z == nullptr) return false;
    const char* ze = static_cast<const char*>(z);
    *out = std::string_view(p, static_cast<std::size_t>(ze - p));
    p = ze + 1;
    return true;
  }
  bool done() const { return p >= end; }
};

enum class item_res { more, end, failed };

// Receives NR_OK bodies and hands each to `take` until it reports the end.
// `what` is "Element" or "List".
template <typename Take>
int read_bodies(pconn* c, int* code, int* param, int* err, const char* what,
                Take take) {
  int dcode = 0, dparam = 0, derr = 0;
  if (code == nullptr) code = &dcode;
  if (param == nullptr) param = &dparam;
  if (err == nullptr) err = &derr;
  for (;;) {
    int len = 0;
    const int r = rrdhdr(c, code, param, &len);
    if (r == RETBREAK) {
      *err = rerr_closed;
      return RETNON;
    }
    if (r != RETOUI) {
      err_log(3, "Remote host %s not responding to %s read request",
              c != nullptr && c->remotehost != nullptr ? c->remotehost : "",
              what[0] == 'E' ? "element" : "list");
      *err = rerr_socket;
      return RETNON;
    }
    xmem_ptr<char> body;
    if (len > 0) {
      body.reset(static_cast<char*>(xmalloc(static_cast<std::size_t>(len))));
      if (body == nullptr) {
        *err = rerr_memory;
        return RETNON;
      }
      int n = len;
      if (rrdbuf(c, body.get(), &n) != 1) {
        *err = rerr_socket;
        return RETNON;
      }
    }
    if (*code != NR_OK) {
      *err = *param;
      if (len > 0) {
        // The peer's own message: shown up to its first zero byte.
        const void* z =
            std::memchr(body.get(), 0, static_cast<std::size_t>(len));
        const int shown =
            z != nullptr
                ? static_cast<int>(static_cast<const char*>(z) - body.get())
                : len;
        KDLOG(10, 10, "%s read failed (%.*s)", what, shown, body.get());
      } else {
        KDLOG(10, 10, "%s read failed (%s)", what, rerrmsg(*param));
      }
      return RETNON;
    }
    if (len == 0) continue;
    body_reader br{body.get(), body.get() + len};
    const item_res ir = take(br);
    if (ir == item_res::end) return RETOUI;
    if (ir == item_res::failed) return RETNON;
  }
}

// Sends one chain of properties as name/value pairs; false once a pair
// could not be sent.
bool write_pairs(plist_writer& w, const xpnode* p) {
  for (; p != nullptr; p = p->next) {
    char num[16];
    if (!w.pair(p->name != nullptr ? p->name : "", pnode_value(p, num)))
      return false;
  }
  return true;
}

}  // namespace

int rwriteelem(pconn* c, xelem* e, int* err) {
  int derr = 0;
  if (err == nullptr) err = &derr;
  *err = 0;
  plist_writer w(c, err);
  bool ok = write_pairs(w, e != nullptr ? e->props : nullptr);
  ok = ok && w.add("\0", 1, "\0", 1, 2) && w.send();
  if (!ok) {
    err_log(3, "Trouble sending element to host %s",
            c != nullptr && c->remotehost != nullptr ? c->remotehost : "");
    if (*err == 0) *err = rerr_socket;
    return RETNON;
  }
  return RETOUI;
}

int rwritelist(pconn* c, xlist* l, int* err) {
  int derr = 0;
  if (err == nullptr) err = &derr;
  *err = 0;
  plist_writer w(c, err);
  bool ok = write_pairs(w, l != nullptr ? l->props : nullptr);
  for (const xelem* e = l != nullptr ? l->elems : nullptr; ok && e != nullptr;
       e = e->next) {
    ok = w.add(new_elem_marker, sizeof new_elem_marker, "", 0,
               sizeof new_elem_marker + 1);
    ok = ok && write_pairs(w, e->props);
  }
  ok = ok && w.add("\0", 1, "", 0, 2) && w.send();
  if (!ok) {
    err_log(3, "Trouble sending list to host %s",
            c != nullptr && c->remotehost != nullptr ? c->remotehost : "");
    if (*err == 0) *err = rerr_socket;
    return RETNON;
  }
  return RETOUI;
}

int rreadelem(pconn* c, int* code, int* param, xelem* e, int* err) {
  int derr = 0;
  if (err == nullptr) err = &derr;
  // Properties go behind the last one added, without walking the chain.
  xpnode* tail = nullptr;
  int count = 0;
  return read_bodies(c, code, param, err, "Element", [&](body_reader& br) {
    bool cut = false;
    while (!br.done()) {
      std::string_view name, value;
      if (!br.next(&name)) {
        cut = true;
        break;
      }
      if (name.empty()) return item_res::end;
      if (!br.next(&value)) {
        cut = true;
        break;
      }
      if (++count > PLIST_MAX_PROPS) {
        *err = rerr_protocol;
        KDLOG(10, 22, "Element read failed (more than %d properties)",
              PLIST_MAX_PROPS);
        return item_res::failed;
      }
      xmem_ptr<char> v(dup_value(value));
      const std::string nm(name);
      if (v == nullptr ||
          xaddprop_tail(e, &tail, nm.c_str(), v.get()) == nullptr) {
        *err = rerr_memory;
        KDLOG(10, 20, "Memory error during element transmission");
        return item_res::failed;
      }
      (void)v.release();  // the element holds it
    }
    if (cut) {
      // A pair is never split over two packets: this one lacks its end.
      *err = rerr_protocol;
      KDLOG(10, 21, "Element read failed (%s)", "unterminated property");
      return item_res::failed;
    }
    return item_res::more;
  });
}

int rreadlist(pconn* c, int* code, int* param, xlist* l, int* err) {
  int derr = 0;
  if (err == nullptr) err = &derr;
  // New elements go behind the last one the list already holds.
  xelem* cur = nullptr;
  for (xelem* e = l != nullptr ? l->elems : nullptr; e != nullptr;
       e = e->next) {
    cur = e;
  }
  bool in_elem = false;
  xpnode* tail = nullptr;  // last property of the current element
  int elem_props = 0, list_props = 0, elems = 0;
  auto too_many = [&](const char* what, int limit) {
    *err = rerr_protocol;
    KDLOG(10, 32, "List read failed (more than %d %s)", limit, what);
    return item_res::failed;
  };
  return read_bodies(c, code, param, err, "List", [&](body_reader& br) {
    bool cut = false;
    while (!br.done()) {
      std::string_view name, value;
      if (!br.next(&name)) {
        cut = true;
        break;
      }
      if (name.empty()) return item_res::end;
      if (name == new_elem_marker) {
        if (++elems > PLIST_MAX_ELEMS)
          return too_many("elements", PLIST_MAX_ELEMS);
        xelem* ne = cur != nullptr ? xpielem(cur, l) : xaddelem(l);
        if (ne == nullptr) {
          *err = rerr_memory;
          KDLOG(10, 30, "Memory error during list transmission");
          return item_res::failed;
        }
        cur = ne;
        tail = nullptr;
        elem_props = 0;
        in_elem = true;
        continue;
      }
      if (!br.next(&value)) {
        cut = true;
        break;
      }
      const std::string nm(name);
      bool ok;
      if (in_elem) {
        if (++elem_props > PLIST_MAX_PROPS)
          return too_many("properties in an element", PLIST_MAX_PROPS);
        xmem_ptr<char> v(dup_value(value));
        ok = v != nullptr &&
             xaddprop_tail(cur, &tail, nm.c_str(), v.get()) != nullptr;
        if (ok) (void)v.release();  // the element holds it
      } else {
        if (++list_props > PLIST_MAX_PROPS)
          return too_many("list properties", PLIST_MAX_PROPS);
        const std::string val(value);
        ok = xlmodprop(l, nm.c_str(), val.c_str()) != nullptr;
      }
      if (!ok) {
        *err = rerr_memory;
        KDLOG(10, 30, "Memory error during list transmission");
        return item_res::failed;
      }
    }
    if (cut) {
      *err = rerr_protocol;
      KDLOG(10, 31, "List read failed (%s)", "unterminated property");
      return item_res::failed;
    }
    return item_res::more;
  });
}

}  // namespace qvs
