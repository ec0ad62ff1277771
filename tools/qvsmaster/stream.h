#pragma once
// The record stream of the listing services, read back on the master's side:
// properties, flags, binary properties and data blocks, one record per file
// from "s_abxvz_ftype" to "n_cksum".  Each record's checksum is recomputed
// with the type the stream announced, and data blocks can be expanded and
// their sizes checked.  Bytes may be fed in pieces cut anywhere.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "codec/checksum.h"

namespace qvs::master {

// One record as it was read.  Properties keep their order; flags have an
// empty value; binary properties other than data blocks keep their raw
// bytes.
struct stream_record {
  std::vector<std::pair<std::string, std::string>> props;
  std::uint64_t offset = 0;        // stream offset of "s_abxvz_ftype"
  std::uint64_t data_bytes = 0;    // sum of the blocks' true sizes
  std::uint64_t stored_bytes = 0;  // sum of the blocks' stored sizes
  std::uint64_t hole_bytes = 0;    // true sizes of the null blocks (holes)
  std::size_t blocks = 0;
  bool encrypted = false;  // at least one block has an encryption bit
  std::string cksum_sent;  // "n_cksum" as sent
  std::string cksum_ours;  // our own value of the same type
  std::string fault;       // first block that did not expand or add up

  bool has(const std::string& name) const;
  // The first value of `name`, or "" when absent.
  std::string get(const std::string& name) const;
  // A number property, or `def` when absent or not a number.
  long long num(const std::string& name, long long def = 0) const;
  bool cksum_ok() const { return cksum_sent == cksum_ours; }
  // The file's full name from "s_locat" and "s_cmpnt".
  std::string path() const;
  bool is_dir() const { return get("s_abxvz_ftype") == "S_IFDIR"; }
};

// Longest property name and value accepted, and longest binary property
// other than a data block.  The agent's own limits are far below.
inline constexpr std::size_t stream_max_name = 1023;
inline constexpr std::size_t stream_max_value = 65536;
inline constexpr std::size_t stream_max_binary = 1 << 20;

// Where a record starts in p[0..n): "s_abxvz_ftype" and its NUL, after a
// zero byte or at p itself; n when none does.  Salvage reads on from there
// after bytes were lost.
std::size_t find_record_start(const std::uint8_t* p, std::size_t n);

class stream_reader {
 public:
  // With `expand`, unencrypted blocks are expanded and their sizes checked
  // (the result goes into stream_record::fault).  With `track_only`, records
  // are only followed: no checksum is computed and block contents are not
  // kept (what a restore needs to know what it is sending).
  explicit stream_reader(bool expand, bool track_only = false);
  // Records are read for their properties and block sizes only: their
  // checksums are not computed (cksum_ours stays empty).  For a reader that
  // stores the stream as it came and leaves the checks to later readers.
  void skip_sums() { sums_ = false; }

  // Called for every complete record, in order.
  std::function<void(const stream_record&)> on_record;
  // With `expand`: called with the contents of every block that is not
  // encrypted, as they were before compression (zeros for a null block).
  std::function<void(const std::uint8_t*, std::size_t)> on_data;
  // Called for every property name as soon as it is complete, before its
  // value is read.
  std::function<void(const std::string&)> on_name;

  // Reads the next piece of the stream.  False when the stream is malformed
  // (error() says what and where); the reader then refuses further input.
  bool feed(const std::uint8_t* p, std::size_t n);
  // True when no record, property or block is half read.
  bool at_boundary() const;
  // Drops a record cut short by the agent's error answer; the checksum type
  // announced earlier stays.
  void discard_record();
  // Why the stream is malformed, with its offset; "" while it is not.
  const std::string& error() const { return error_; }
  std::uint64_t offset() const { return offset_; }
  // The record being read, with the properties read so far; null between
  // records.
  const stream_record* partial() const { return in_record_ ? &rec_ : nullptr; }
  int cktype() const { return cktype_; }
  void set_cktype(int t) {
    cktype_ = t;
    announced_ = true;
  }
  // Bytes that bring a reader of this stream, stopped where this one is,
  // back to where a property name starts: the value, count or data it is
  // in the middle of, made up of zeros.  "" at a property boundary.
  std::string closing_bytes() const;

 private:
  // After the flag "u_bdata" (output of a command or a device), the data
  // come in chunks, each a count byte and that many bytes; a count below
  // 255 is the last chunk.
  enum class st { name, value, binlen, bindata, chunkcount, chunkdata };
  bool fail(const std::string& why);
  void start_record();
  void end_record();
  void add_ck(const std::uint8_t* p, std::size_t n);
  bool name_done();
  bool value_done();
  bool binlen_done();
  void bindata_done();
  void check_block();

  bool expand_;
  bool track_only_;
  st state_ = st::name;
  std::string name_;
  std::string value_;
  std::vector<std::uint8_t> bin_;  // a block not expanded: its digits only
  std::size_t bin_total_ = 0;      // length of the binary property
  bool keep_ = true;               // bin_ takes every byte
  std::size_t binleft_ = 0;
  bool chunk_more_ = false;  // the current chunk is not the last
  bool is_block_ = false;
  bool in_cksum_ = false;
  bool in_record_ = false;
  int cktype_ = CHKSUM_FLETCHER;
  bool sums_ = true;
  bool announced_ = false;  // a record has announced cktype_
  bool retyped_ = false;    // the record being read changed the type
  chksum_acc acc_;
  stream_record rec_;
  std::uint64_t offset_ = 0;
  std::string error_;
  std::vector<std::uint8_t> wrk_;
  std::vector<std::uint8_t> out_;
};

}  // namespace qvs::master
