/*
 * Parses the listing services' record stream incrementally. feed() is a state machine over bytes:
 * a NUL-ended name leads to a NUL-ended value, a NUL-ended length and that many bytes for "b_"
 * names, or count-prefixed chunks after "u_bdata". Each *_done step files what was read into rec_
 * and picks the next state. "s_abxvz_ftype" opens a record and the value of "n_cksum" closes it
 * and calls on_record, while add_ck sums the record's bytes in acc_. Data blocks go to
 * check_block, which expands them in out_ using the wrk_ area sized at construction, and the first
 * malformation is latched in error_.
 */
#include "tools/qvsmaster/stream.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "codec/lz.h"
#include "codec/methods.h"

namespace qvs::master {

namespace {

// The first five bytes of a block's value are ASCII digits of its true size, so binlen_done
// refuses a shorter block.
constexpr std::size_t block_size_digits = 5;

// Matches "b_" plus two lowercase hex digits, such as "b_0c"; check_block reads those two digits
// as the block code.
bool is_block_name(const std::string& n) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  };
  return n.size() == 4 && n[0] == 'b' && n[1] == '_' && hex(n[2]) && hex(n[3]);
}

// The whole text must be digits: "12x" and "" fail, and a value beyond 64 bits fails through
// from_chars' range error.
bool parse_u64(std::string_view s, std::uint64_t* v) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

bool stream_record::has(const std::string& name) const {
  for (const auto& [n, v] : props)
    if (n == name) return true;
  return false;
}

// Only the first of duplicate names is seen; a flag and an absent name both give "", which has()
// tells apart.
std::string stream_record::get(const std::string& name) const {
  for (const auto& [n, v] : props)
    if (n == name) return v;
  return {};
}

// "-5" gives -5, while "5 " or "" give `def`, since the parse must reach the end of the text.
long long stream_record::num(const std::string& name, long long def) const {
  const std::string v = get(name);
  long long out = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size())
    return def;
  return out;
}

// For example "/home" and "a" give "/home/a", "/" and "a" give "/a", a component "/" is the root
// whatever the location, and no component gives the location alone.
std::string stream_record::path() const {
  const std::string loc = get("s_locat");
  const std::string cmp = get("s_cmpnt");
  if (cmp.empty()) return loc;
  if (cmp == "/") return "/";
  if (loc.empty()) return cmp;
  if (loc.back() == '/') return loc + cmp;
  return loc + "/" + cmp;
}

// Each codec is asked with the identity action for the work memory it needs, and wrk_ takes the
// largest, so one area serves both decompressors in check_block.
stream_reader::stream_reader(bool expand, bool track_only)
    : expand_(expand && !track_only), track_only_(track_only) {
  if (expand_) {
    compress_out co;
    std::uint32_t need = 0;
    for (compress_fn fn : {&lz1_compress, &lz3_3_compress}) {
      fn(COMPRESS_ACTION_IDENTITY, nullptr, nullptr, 0, nullptr, 0, &co);
      if (co.identity != nullptr && co.identity->memory > need)
        need = co.identity->memory;
    }
    wrk_.resize(need);
  }
}

std::size_t find_record_start(const std::uint8_t* p, std::size_t n) {
  // sizeof counts the NUL, so the search is for the name and its terminator.
  static constexpr char key[] = "s_abxvz_ftype";  // with its NUL
  const std::string_view hay(reinterpret_cast<const char*>(p), n);
  for (std::size_t at = hay.find(std::string_view(key, sizeof key));
       at != std::string_view::npos;
       at = hay.find(std::string_view(key, sizeof key), at + 1))
    if (at == 0 || p[at - 1] == 0) return at;
  return n;
}

std::string stream_reader::closing_bytes() const {
  std::string out;
  switch (state_) {
    case st::name:
      if (name_.empty()) return out;
      out += '\0';
      // A flag has no value; only "u_bdata" expects chunks, and a zero count ends them.
      if (name_.rfind("u_", 0) == 0) {
        if (name_ == "u_bdata") out += '\0';
      } else if (name_.rfind("b_", 0) == 0) {
        // A binary property is closed with length "0", so no data follow.
        out += "0";
        out += '\0';
      } else {
        out += '\0';
      }
      return out;
    case st::value:
      out += '\0';
      return out;
    case st::binlen: {
      std::uint64_t len = 0;
      // An empty length becomes "0"; a partial one is ended as it stands and, if acceptable,
      // padded with that many zeros.
      if (value_.empty()) {
        out += "0";
        out += '\0';
      } else {
        out += '\0';
        // A count the reader takes is followed by as many bytes; one it
        // refuses makes it look for the next record by itself.
        if (parse_u64(value_, &len) && len <= stream_max_binary)
          out.append(static_cast<std::size_t>(len), '\0');
      }
      return out;
    }
    case st::bindata:
      out.append(binleft_, '\0');
      return out;
    case st::chunkcount:
      out += '\0';
      return out;
    // If the current chunk had a count of 255, a further count byte is expected, and a zero one
    // ends the data.
    case st::chunkdata:
      out.append(binleft_, '\0');
      if (chunk_more_) out += '\0';
      return out;
  }
  return out;
}

bool stream_reader::fail(const std::string& why) {
  // Only the first failure is kept; since feed() returns at once while error_ is set, the reader
  // stays stopped.
  if (error_.empty())
    error_ = why + " at stream offset " + std::to_string(offset_);
  return false;
}

bool stream_reader::at_boundary() const {
  return !in_record_ && state_ == st::name && name_.empty();
}

// cktype_, announced_, acc_'s type and offset_ survive, so the next record is summed as the
// earlier ones were; rec_ itself is reset by start_record.
void stream_reader::discard_record() {
  state_ = st::name;
  chunk_more_ = false;
  name_.clear();
  value_.clear();
  bin_.clear();
  binleft_ = 0;
  in_record_ = false;
  in_cksum_ = false;
  retyped_ = false;
}

void stream_reader::add_ck(const std::uint8_t* p, std::size_t n) {
  // The name "n_cksum" and its value are never summed, because name_done sets in_cksum_ before
  // summing the name; "s_abxvz_ftype" is summed, because start_record runs first.
  if (sums_ && !track_only_ && in_record_ && !in_cksum_ && n > 0)
    chksum_add(acc_, p, n);
}

void stream_reader::start_record() {
  rec_ = stream_record{};
  // offset_ is already past the name and its NUL: a name at 100 leaves offset_ at 114, and 114 -
  // 13 - 1 = 100.
  rec_.offset = offset_ - name_.size() - 1;
  in_record_ = true;
  // Until a record has announced the type, it may come inside this very
  // record: all three sums are kept.  Once known, only that one.
  chksum_start(acc_, announced_ ? cktype_ : CHKSUM_ALL);
}

void stream_reader::end_record() {
  in_record_ = false;
  if (on_record) on_record(rec_);
}

bool stream_reader::name_done() {
  if (name_ == "s_abxvz_ftype") {
    // A second "s_abxvz_ftype" inside a record means the previous one never reached "n_cksum".
    if (in_record_) return fail("record without \"n_cksum\" before a new one");
    start_record();
  } else if (!in_record_) {
    return fail("property `" + name_ + "' outside a record");
  }
  in_cksum_ = name_ == "n_cksum";
  if (on_name) on_name(name_);
  const auto* nb = reinterpret_cast<const std::uint8_t*>(name_.c_str());
  add_ck(nb, name_.size() + 1);
  if (name_.rfind("u_", 0) == 0) {
    if (name_ == "u_bdata") {
      state_ = st::chunkcount;
      chunk_more_ = true;
    }
    // Flags are kept with an empty value and need no value state.
    rec_.props.emplace_back(name_, std::string());
    name_.clear();
    return true;
  }
  value_.clear();
  state_ = name_.rfind("b_", 0) == 0 ? st::binlen : st::value;
  return true;
}

bool stream_reader::value_done() {
  state_ = st::name;
  if (in_cksum_) {
    in_cksum_ = false;
    rec_.cksum_sent = value_;
    // Under skip_sums, cksum_ours stays empty.
    if (!sums_)
      rec_.cksum_ours.clear();
    else if (retyped_)
      rec_.cksum_ours = "unknown (the checksum type changed inside the record)";
    else
      rec_.cksum_ours = chksum_text(acc_, cktype_).c_str();
    retyped_ = false;
    name_.clear();
    end_record();
    return true;
  }
  if (name_ == "n_ckstype") {
    std::uint64_t t = 0;
    if (!parse_u64(value_, &t) || t > CHKSUM_BYTESUM)
      return fail("bad checksum type `" + value_ + "'");
    // acc_.type still CHKSUM_ALL means no type was announced, so every sum was kept and any type
    // can be taken over.
    if (acc_.type != CHKSUM_ALL && acc_.type != static_cast<int>(t)) {
      // A stream that changes its type: this record was summed the old way
      // and cannot be checked; it counts as a mismatch, the next ones are
      // summed every way again until they announce.
      retyped_ = true;
      announced_ = false;
    } else {
      announced_ = true;
      // Only the announced sum counts from here: the others go, the kept
      // one goes on unchanged.
      acc_.type = static_cast<int>(t);
    }
    cktype_ = static_cast<int>(t);
  }
  rec_.props.emplace_back(std::move(name_), std::move(value_));
  name_.clear();
  value_.clear();
  return true;
}

bool stream_reader::binlen_done() {
  std::uint64_t len = 0;
  if (!parse_u64(value_, &len))
    return fail("bad length `" + value_ + "' of binary property `" + name_ +
                "'");
  is_block_ = is_block_name(name_);
  if (is_block_) {
    // Five digits of true size, then the stored bytes; the block travels
    // alone in one packet of at most 64 KB.
    if (len < block_size_digits || len > 65535)
      return fail("data block `" + name_ + "' of impossible length " +
                  std::to_string(len));
  } else if (len > stream_max_binary) {
    return fail("binary property `" + name_ + "' of " + std::to_string(len) +
                " bytes");
  }
  binleft_ = static_cast<std::size_t>(len);
  bin_.clear();
  bin_total_ = binleft_;
  // A block that is not expanded needs only its five digits of true size.
  keep_ = !is_block_ || (!track_only_ && expand_);
  if (keep_) bin_.reserve(binleft_);
  state_ = st::bindata;
  // A zero length means no data bytes will come to trigger bindata_done in feed(), so it is called
  // here; blocks always have at least five bytes.
  if (binleft_ == 0) bindata_done();
  return true;
}

void stream_reader::check_block() {
  int code = 0;
  std::from_chars(name_.data() + 2, name_.data() + 4, code, 16);
  std::uint64_t truesize = 0;
  const std::string_view digits(reinterpret_cast<const char*>(bin_.data()),
                                block_size_digits);
  const std::uint8_t* stored = bin_.data() + block_size_digits;
  const std::size_t nstored = bin_total_ - block_size_digits;
  // Counted before any check, so faulty blocks still add to blocks and stored_bytes.
  ++rec_.blocks;
  rec_.stored_bytes += nstored;
  auto fault = [&](const std::string& why) {
    if (rec_.fault.empty())
      rec_.fault =
          "block " + std::to_string(rec_.blocks) + " (`" + name_ + "'): " + why;
  };
  if (!parse_u64(digits, &truesize)) {
    fault("true size is not five digits");
    return;
  }
  rec_.data_bytes += truesize;
  if (code == NULL_BLOCK) {
    rec_.hole_bytes += truesize;
    if (nstored != 0) fault("null block carries data");
    if (expand_ && on_data) {
      const std::vector<std::uint8_t> zeros(truesize, 0);
      on_data(zeros.data(), zeros.size());
    }
    return;
  }
  // Bits 0-1 choose the compression (0 none, 1 lz1, 2 lz3_3, 3 refused) and bits 2-3 the
  // encryption (both set refused); any higher bit is refused. Code 0x05, for example, is lz1 and
  // encrypted, so it is not expanded.
  const int comp = code & 0x03;
  const int crypt = code & 0x0C;
  if ((code & ~0x0F) != 0 || comp == 3 || crypt == 0x0C) {
    fault("unknown block code");
    return;
  }
  if (crypt != 0) {
    rec_.encrypted = true;
    return;  // only the key's owner can expand it
  }
  // Past here expand_ is set, so wrk_ was sized by the constructor and bin_ holds the whole block.
  if (!expand_) return;
  if (comp == 0) {
    if (nstored != truesize)
      fault(std::to_string(nstored) + " bytes stored for " +
            std::to_string(truesize));
    else if (on_data)
      on_data(stored, nstored);
    return;
  }
  // out_ is reused for every block, and its size, with COMPRESS_OVERRUN added, is the limit the
  // decompressor is given.
  out_.resize(truesize + COMPRESS_OVERRUN);
  compress_out co;
  const compress_fn fn = comp == 1 ? &lz1_compress : &lz3_3_compress;
  if (fn(COMPRESS_ACTION_DECOMPRESS, wrk_.data(), stored,
         static_cast<std::uint32_t>(nstored), out_.data(),
         static_cast<std::uint32_t>(out_.size()), &co) == COMPRESS_ERROR) {
    fault("compressed data do not expand");
    return;
  }
  // A result of any length other than the five digits' true size is a fault.
  if (co.dst_len != truesize)
    fault("expands to " + std::to_string(co.dst_len) + " bytes, not " +
          std::to_string(truesize));
  else if (on_data)
    on_data(out_.data(), co.dst_len);
}

void stream_reader::bindata_done() {
  state_ = st::name;
  // Under track_only the block's digits were never kept, so it is only counted.
  if (is_block_ && track_only_) {
    ++rec_.blocks;
  } else if (is_block_) {
    check_block();
  } else {
    rec_.props.emplace_back(name_, std::string(bin_.begin(), bin_.end()));
  }
  name_.clear();
  bin_.clear();
}

// Each case consumes what it can and breaks back to the loop; a name or value cut at the end of a
// piece waits in name_ or value_ for the next call, and offset_ advances with every byte consumed.
bool stream_reader::feed(const std::uint8_t* p, std::size_t n) {
  if (!error_.empty()) return false;
  std::size_t i = 0;
  while (i < n) {
    switch (state_) {
      case st::name: {
        // Zero bytes where a name is expected are padding.
        if (name_.empty()) {
          while (i < n && p[i] == 0) {
            // Padding inside a record is summed, padding between records is not.
            if (in_record_) add_ck(p + i, 1);
            ++i;
            ++offset_;
          }
          if (i == n) break;
        }
        const void* z = std::memchr(p + i, 0, n - i);
        const std::size_t end = z ? static_cast<std::size_t>(
                                        static_cast<const std::uint8_t*>(z) - p)
                                  : n;
        // The limit is checked before appending, so an overlong name fails without growing name_.
        if (name_.size() + (end - i) > stream_max_name)
          return fail("property name longer than " +
                      std::to_string(stream_max_name) + " bytes");
        name_.append(reinterpret_cast<const char*>(p + i), end - i);
        offset_ += end - i;
        i = end;
        if (z == nullptr) break;
        ++i;
        ++offset_;
        if (!name_done()) return false;
        break;
      }
      case st::value:
      case st::binlen: {
        const void* z = std::memchr(p + i, 0, n - i);
        const std::size_t end = z ? static_cast<std::size_t>(
                                        static_cast<const std::uint8_t*>(z) - p)
                                  : n;
        if (value_.size() + (end - i) > stream_max_value)
          return fail("value of `" + name_ + "' longer than " +
                      std::to_string(stream_max_value) + " bytes");
        value_.append(reinterpret_cast<const char*>(p + i), end - i);
        // The value bytes and their NUL are summed, including a binary property's length digits.
        add_ck(p + i, end - i + (z ? 1 : 0));
        offset_ += end - i;
        i = end;
        if (z == nullptr) break;
        ++i;
        ++offset_;
        if (!(state_ == st::value ? value_done() : binlen_done())) return false;
        break;
      }
      case st::chunkcount: {
        const std::uint8_t count = p[i];
        add_ck(p + i, 1);
        ++i;
        ++offset_;
        // A count of 255 promises another chunk: 300 bytes come as 255, data, 45, data, and 255
        // bytes exactly as 255, data, 0.
        chunk_more_ = count == 255;
        binleft_ = count;
        rec_.data_bytes += count;
        state_ = count > 0 ? st::chunkdata
                           : (chunk_more_ ? st::chunkcount : st::name);
        break;
      }
      case st::chunkdata: {
        const std::size_t take = std::min(binleft_, n - i);
        add_ck(p + i, take);
        binleft_ -= take;
        offset_ += take;
        i += take;
        if (binleft_ == 0) state_ = chunk_more_ ? st::chunkcount : st::name;
        break;
      }
      case st::bindata: {
        const std::size_t take = std::min(binleft_, n - i);
        // Without keep_, an unexpanded block keeps only its five size digits for check_block;
        // under track_only nothing is kept.
        if (keep_) {
          bin_.insert(bin_.end(), p + i, p + i + take);
        } else if (is_block_ && !track_only_ &&
                   bin_.size() < block_size_digits) {
          const std::size_t k = std::min(take, block_size_digits - bin_.size());
          bin_.insert(bin_.end(), p + i, p + i + k);
        }
        add_ck(p + i, take);
        binleft_ -= take;
        offset_ += take;
        i += take;
        if (binleft_ == 0) bindata_done();
        break;
      }
    }
  }
  return true;
}

}  // namespace qvs::master
