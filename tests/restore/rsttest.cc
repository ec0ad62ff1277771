/*
 * Splits record streams into items, drives the agent over packets for listing, backup,
 * redirection, restore and report, and builds record streams by hand. backup_tree sends one
 * FILEINFO and then one LISTDIR per directory through list, and uses split_records to find the
 * subdirectories still to visit. restore and restore_packets follow a RESTORE request with the
 * stream's packets and one closing packet. stream_builder appends NUL-terminated names and values,
 * and end checksums everything written since the latest begin.
 */
#include "tests/restore/rsttest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qvs::rsttest {

namespace {

constexpr int kNR_EXECUTE = 64;
constexpr int kNR_OK = 67;
constexpr int kNR_NEWCRITS = 11;
constexpr int kNR_EOFWR = 73;
constexpr int kNR_FILERR = 75;
constexpr int kNR_EOFERRS = 76;

}  // namespace

// Returns the first matching item's value, or "" when the name is absent, so an absent name and an
// empty value look alike; has tells them apart.
std::string record::get(const std::string& name) const {
  for (const item& i : items)
    if (i.name == name) return i.value;
  return "";
}
bool record::has(const std::string& name) const {
  for (const item& i : items)
    if (i.name == name) return true;
  return false;
}

// Each item starts with a NUL-terminated name, and s_abxvz_ftype opens a new record, so an item
// before any record is malformed. Stray NULs between items are skipped, and a name or value with
// no terminating NUL fails.
bool split_records(const bytes& s, std::vector<record>& out) {
  std::size_t i = 0;
  auto text = [&](std::string& t) {
    std::size_t j = i;
    while (j < s.size() && s[j] != 0) ++j;
    if (j == s.size()) return false;
    t.assign(reinterpret_cast<const char*>(s.data()) + i, j - i);
    i = j + 1;
    return true;
  };
  while (i < s.size()) {
    if (s[i] == 0) {
      ++i;
      continue;
    }
    item it;
    if (!text(it.name)) return false;
    if (it.name == "s_abxvz_ftype") out.emplace_back();
    if (out.empty()) return false;
    if (it.name.rfind("u_", 0) == 0) {
      // u_bdata is followed by length-prefixed chunks, where a chunk of 255 bytes means more
      // chunks follow: counts 255, 255, 10 give 520 bytes. Other u_ names carry no value at all.
      if (it.name == "u_bdata") {
        for (;;) {
          if (i >= s.size()) return false;
          const unsigned c = s[i++];
          if (i + c > s.size()) return false;
          it.raw.insert(it.raw.end(), s.begin() + i, s.begin() + i + c);
          i += c;
          if (c < 255) break;
        }
      }
    } else {
      if (!text(it.value)) return false;
      if (it.name.rfind("b_", 0) == 0) {
        // A b_ value is a decimal byte count of the raw bytes that follow it; text that is not a
        // number gives 0 and so no raw bytes.
        const std::size_t n = std::strtoul(it.value.c_str(), nullptr, 10);
        if (i + n > s.size()) return false;
        it.raw.assign(s.begin() + i, s.begin() + i + n);
        i += n;
      }
    }
    out.back().items.push_back(std::move(it));
  }
  return true;
}

bool agent::list(const std::string& service, const props& req, bytes& stream) {
  if (!request(service, req)) return false;
  for (;;) {
    packet p;
    if (!read(p)) return false;
    // Any code but NR_OK or NR_EOFWR ends the listing and prints the first argument as the reason.
    if (p.code != kNR_OK && p.code != kNR_EOFWR) {
      const auto a = p.args();
      std::fprintf(stderr, "%s answered code %d param %d: %s\n",
                   service.c_str(), p.code, p.param,
                   a.empty() ? "" : a[0].c_str());
      return false;
    }
    stream.insert(stream.end(), p.body.begin(), p.body.end());
    if (p.code == kNR_EOFWR) return true;
  }
}

bool agent::backup_tree(const std::string& dir, const props& extra,
                        bytes& stream) {
  // "/a/b" gives location "/a" and component "b", while "/a" gives location "/" because the slash
  // is at 0.
  const std::size_t slash = dir.rfind('/');
  props req = {{"s_locat", dir.substr(0, slash == 0 ? 1 : slash)},
               {"s_cmpnt", dir.substr(slash + 1)},
               {"n_det", "3"}};
  req.insert(req.end(), extra.begin(), extra.end());
  if (!list("FILEINFO", req, stream)) return false;
  // Directories are kept on a stack, so the walk is depth-first and each LISTDIR part is appended
  // in the order it was visited.
  std::vector<std::string> todo = {dir};
  while (!todo.empty()) {
    const std::string d = todo.back();
    todo.pop_back();
    props lreq = {{"s_flloc", d}, {"n_det", "3"}};
    lreq.insert(lreq.end(), extra.begin(), extra.end());
    bytes part;
    if (!list("LISTDIR", lreq, part)) return false;
    std::vector<record> recs;
    if (!split_records(part, recs)) {
      std::fprintf(stderr, "LISTDIR of %s: stream not understood\n", d.c_str());
      return false;
    }
    for (const record& r : recs)
      if (r.get("s_abxvz_ftype") == "S_IFDIR")
        todo.push_back(d + "/" + r.get("s_cmpnt"));
    stream.insert(stream.end(), part.begin(), part.end());
  }
  return true;
}

bool agent::setredirect(
    const std::vector<std::pair<std::string, std::string>>& rules) {
  // The rules travel only after the agent has acknowledged SETTRCOD with NR_OK, all in one body.
  // Each rule is a u_nwelm flag followed by its source and destination pairs, and one extra NUL
  // closes the list.
  if (!send_args(kNR_EXECUTE, 0, {"SETTRCOD"})) return false;
  packet ack;
  if (!read(ack) || ack.code != kNR_OK) return false;
  bytes body;
  auto add = [&](const std::string& s) {
    body.insert(body.end(), s.begin(), s.end());
    body.push_back(0);
  };
  for (const auto& [src, dst] : rules) {
    add("u_nwelm");
    add("s_trcsrc");
    add(src);
    add("s_trcdest");
    add(dst);
  }
  body.push_back(0);
  return send_packet(kNR_OK, 0, body);
}

bool agent::restore(const props& crits, const bytes& stream, std::size_t cut,
                    int end) {
  if (!request("RESTORE", crits)) return false;
  std::size_t i = 0;
  while (i < stream.size()) {
    // With cut 60000, a 130000-byte stream goes as 60000, 60000 and 10000 bytes.
    const std::size_t n = std::min(cut, stream.size() - i);
    if (!send_packet(kNR_OK, 0,
                     bytes(stream.begin() + i, stream.begin() + i + n)))
      return false;
    i += n;
  }
  // A non-zero end replaces NR_EOFWR and carries a message.
  if (end != 0) return send_args(end, 0, {"master gives up"});
  return send_packet(kNR_EOFWR, 0, {});
}

bool agent::restore_packets(const props& crits,
                            const std::vector<bytes>& packets, int end,
                            std::size_t newcrits_at, const props& crits2) {
  if (!request("RESTORE", crits)) return false;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // The new element is sent only when crits2 is not empty, and only when newcrits_at is below
    // packets.size().
    if (!crits2.empty() && i == newcrits_at &&
        !(send_packet(kNR_NEWCRITS, 0, {}) && send_elem(crits2)))
      return false;
    if (!send_packet(kNR_OK, 0, packets[i])) return false;
  }
  // Codes below 64 carry no body: the parameter names the error.
  if (end != 0 && end < 64) return send_packet(end, 16, {});
  if (end != 0) return send_args(end, 0, {"master gives up"});
  return send_packet(kNR_EOFWR, 0, {});
}

bool agent::report(std::vector<report_entry>& out) {
  if (!send_args(kNR_EXECUTE, 0, {"REPORT"})) return false;
  for (;;) {
    packet p;
    if (!read(p)) return false;
    // Each NR_FILERR adds an entry with the packet parameter as its code; a missing name or
    // message becomes "". Any other code fails.
    if (p.code == kNR_EOFERRS) return true;
    if (p.code != kNR_FILERR) return false;
    const auto a = p.args();
    out.push_back(
        {p.param, a.size() > 0 ? a[0] : "", a.size() > 1 ? a[1] : ""});
  }
}

void stream_builder::put(const std::string& s) {
  data_.insert(data_.end(), s.begin(), s.end());
  data_.push_back(0);
}

stream_builder& stream_builder::begin(const std::string& type) {
  // start_ marks where this record begins, so end checksums the record alone.
  start_ = data_.size();
  put("s_abxvz_ftype");
  put(type);
  return *this;
}
stream_builder& stream_builder::prop(const std::string& n,
                                     const std::string& v) {
  put(n);
  put(v);
  return *this;
}
stream_builder& stream_builder::flag(const std::string& n) {
  put(n);
  return *this;
}
stream_builder& stream_builder::binary(const std::string& n, const bytes& r) {
  put(n);
  put(std::to_string(r.size()));
  return raw(r);
}
stream_builder& stream_builder::block(int code, std::size_t truesize,
                                      const bytes& payload) {
  char name[8], count[16], ts[8];
  std::snprintf(name, sizeof name, "b_%02x", code);
  // The count includes the five true-size digits: a 100-byte payload gives "00105".
  std::snprintf(count, sizeof count, "%05zu", payload.size() + 5);
  std::snprintf(ts, sizeof ts, "%05zu", truesize);
  put(name);
  put(count);
  // The true size is written without a terminating NUL, directly ahead of the payload.
  data_.insert(data_.end(), ts, ts + 5);
  return raw(payload);
}
stream_builder& stream_builder::raw(const bytes& b) {
  data_.insert(data_.end(), b.begin(), b.end());
  return *this;
}
stream_builder& stream_builder::end(bool wrong) {
  std::string t =
      cksum_text(cktype_, data_.data() + start_, data_.size() - start_);
  // Flips the lowest bit of the decimal checksum, so the value is sure to differ from the correct
  // one.
  if (wrong) t = std::to_string(std::stoul(t) ^ 1);
  put("n_cksum");
  put(t);
  return *this;
}

}  // namespace qvs::rsttest
