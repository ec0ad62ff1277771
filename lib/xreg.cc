// The regular-expression engine: a two-pass compiler into a small node
// program and a recursive backtracking matcher over it.
//
// Program layout: the magic byte, then nodes.  A node is a kind byte, a
// 16-bit offset to the next node (high byte first; 0: none; backwards for
// `back`) and, for literal and set nodes, a NUL-terminated operand.

#include "lib/xreg.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/xmalloc.h"

namespace qvs {

constinit thread_local xreg_state g_xreg;

void xreg_silent(const char*) {}

namespace {

enum class op : unsigned char {
  end = 0,
  at_start = 1,
  at_end = 2,
  any = 3,
  in_set = 4,
  not_in_set = 5,
  alternative = 6,
  back = 7,
  literal = 8,
  empty = 9,
  star = 10,
  plus = 11,
  open = 20,   // + group number 1..39
  close = 61,  // + group number 1..39
};
constexpr int OPEN_FIRST = 21, OPEN_LAST = 59;
constexpr int CLOSE_FIRST = 62, CLOSE_LAST = 100;

// The next offset is 16 bits, so a program must stay addressable by it.
constexpr std::size_t MAX_PROGRAM = 65535;

// Parse flags of a piece of pattern.
constexpr int WORST = 0;     // nothing known
constexpr int HASWIDTH = 1;  // never matches the empty string
constexpr int SIMPLE = 2;    // one character: star/plus can count it
constexpr int SPSTART = 4;   // starts with * or ?

constexpr const char META[] = "^$.[()|?+*\\";

bool ismult(char c) { return c == '*' || c == '+' || c == '?'; }

void xreg_error(const char* text) {
  g_xreg.last_error = text;
  if (g_xreg.pxregexerror != nullptr) g_xreg.pxregexerror(text);
}

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// One compile.  Pass 1 (code == nullptr) only counts; pass 2 emits.
struct compiler {
  const char* parse = nullptr;
  int npar = 1;
  unsigned char* code = nullptr;
  std::size_t size = 0;
  signed char* capmap = nullptr;
  bool failed = false;

  std::size_t fail(const char* text) {
    if (!failed) xreg_error(text);
    failed = true;
    return NONE;
  }

  std::size_t node(int kind) {
    std::size_t at = size;
    if (code != nullptr) {
      code[at] = static_cast<unsigned char>(kind);
      code[at + 1] = 0;
      code[at + 2] = 0;
    }
    size += 3;
    return at;
  }
  void byte(unsigned char b) {
    if (code != nullptr) code[size] = b;
    size++;
  }
  // Puts a node of `kind` in front of the node at `at`, moving it along.
  void insert(int kind, std::size_t at) {
    if (code != nullptr) {
      std::memmove(code + at + 3, code + at, size - at);
      code[at] = static_cast<unsigned char>(kind);
      code[at + 1] = 0;
      code[at + 2] = 0;
    }
    size += 3;
  }
  std::size_t next_of(std::size_t p) const {
    unsigned off = (unsigned{code[p + 1]} << 8) | code[p + 2];
    if (off == 0) return NONE;
    return code[p] == static_cast<unsigned char>(op::back) ? p - off : p + off;
  }
  // Links the last node of the chain starting at p to val.
  void tail(std::size_t p, std::size_t val) {
    if (code == nullptr || p == NONE || val == NONE) return;
    std::size_t scan = p;
    for (std::size_t n; (n = next_of(scan)) != NONE;) scan = n;
    std::size_t off = code[scan] == static_cast<unsigned char>(op::back)
                          ? scan - val
                          : val - scan;
    code[scan + 1] = static_cast<unsigned char>(off >> 8);
    code[scan + 2] = static_cast<unsigned char>(off);
  }
  // tail on the operand of an alternative node; nothing for other nodes.
  void optail(std::size_t p, std::size_t val) {
    if (code == nullptr || p == NONE ||
        code[p] != static_cast<unsigned char>(op::alternative))
      return;
    tail(p + 3, val);
  }

  std::size_t reg(bool paren, int* flagp);
  std::size_t branch(int* flagp);
  std::size_t piece(int* flagp);
  std::size_t atom(int* flagp);
};

// A whole pattern, or the inside of a group with its closing parenthesis
// and capture mark.
std::size_t compiler::reg(bool paren, int* flagp) {
  *flagp = HASWIDTH;
  int parno = 0;
  std::size_t ret = NONE;
  if (paren) {
    if (npar >= NSUBEXP) return fail("too many ()");
    parno = npar++;
    ret = node(static_cast<int>(op::open) + parno);
  }
  int flags = 0;
  std::size_t br = branch(&flags);
  if (br == NONE) return NONE;
  if (ret != NONE)
    tail(ret, br);
  else
    ret = br;
  if (!(flags & HASWIDTH)) *flagp &= ~HASWIDTH;
  *flagp |= flags & SPSTART;
  while (*parse == '|') {
    parse++;
    br = branch(&flags);
    if (br == NONE) return NONE;
    tail(ret, br);
    if (!(flags & HASWIDTH)) *flagp &= ~HASWIDTH;
    *flagp |= flags & SPSTART;
  }
  std::size_t ender = node(paren ? static_cast<int>(op::close) + parno
                                 : static_cast<int>(op::end));
  tail(ret, ender);
  if (code != nullptr)
    for (std::size_t b = ret; b != NONE; b = next_of(b)) optail(b, ender);

  if (paren) {
    if (*parse != ')') return fail("unmatched ()");
    parse++;
    if (*parse == '$') {
      parse++;
      if (*parse < '0' || *parse > '9') return fail("junk on $x");
      int d = *parse++ - '0';
      if (capmap[d] != -1) return fail("more than 1 $x");
      capmap[d] = static_cast<signed char>(parno);
    }
  } else if (*parse != '\0') {
    if (*parse == ')') return fail("unmatched ()");
    return fail("junk on end");
  }
  return ret;
}

// One alternative: a chain of pieces, or the empty node.
std::size_t compiler::branch(int* flagp) {
  *flagp = WORST;
  std::size_t ret = node(static_cast<int>(op::alternative));
  std::size_t chain = NONE;
  while (*parse != '\0' && *parse != '|' && *parse != ')') {
    int flags = 0;
    std::size_t latest = piece(&flags);
    if (latest == NONE) return NONE;
    *flagp |= flags & HASWIDTH;
    if (chain == NONE)
      *flagp |= flags & SPSTART;
    else
      tail(chain, latest);
    chain = latest;
  }
  if (chain == NONE) node(static_cast<int>(op::empty));
  return ret;
}

// An atom and its quantifier.  x* and x+ of one character become star and
// plus nodes; of a group, loops of alternative, back and empty nodes.
std::size_t compiler::piece(int* flagp) {
  int flags = 0;
  std::size_t ret = atom(&flags);
  if (ret == NONE) return NONE;
  char q = *parse;
  if (!ismult(q)) {
    *flagp = flags;
    return ret;
  }
  if (!(flags & HASWIDTH) && q != '?') return fail("*+ operand could be empty");
  *flagp = q != '+' ? (WORST | SPSTART) : (WORST | HASWIDTH);

  const int ALT = static_cast<int>(op::alternative);
  if (q == '*' && (flags & SIMPLE)) {
    insert(static_cast<int>(op::star), ret);
  } else if (q == '*') {
    // (x&|) where & loops back to the alternative.
    insert(ALT, ret);
    optail(ret, node(static_cast<int>(op::back)));
    optail(ret, ret);
    tail(ret, node(ALT));
    tail(ret, node(static_cast<int>(op::empty)));
  } else if (q == '+' && (flags & SIMPLE)) {
    insert(static_cast<int>(op::plus), ret);
  } else if (q == '+') {
    // x(&|)
    std::size_t nx = node(ALT);
    tail(ret, nx);
    tail(node(static_cast<int>(op::back)), ret);
    tail(nx, node(ALT));
    tail(ret, node(static_cast<int>(op::empty)));
  } else {
    // (x|)
    insert(ALT, ret);
    tail(ret, node(ALT));
    std::size_t nx = node(static_cast<int>(op::empty));
    tail(ret, nx);
    optail(ret, nx);
  }
  parse++;
  if (ismult(*parse)) return fail("nested *?+");
  return ret;
}

std::size_t compiler::atom(int* flagp) {
  *flagp = WORST;
  std::size_t ret = NONE;
  char c = *parse;
  switch (c) {
    case '^':
      parse++;
      return node(static_cast<int>(op::at_start));
    case '$':
      parse++;
      return node(static_cast<int>(op::at_end));
    case '.':
      parse++;
      *flagp |= HASWIDTH | SIMPLE;
      return node(static_cast<int>(op::any));
    case '[': {
      parse++;
      if (*parse == '^') {
        ret = node(static_cast<int>(op::not_in_set));
        parse++;
      } else {
        ret = node(static_cast<int>(op::in_set));
      }
      if (*parse == ']' || *parse == '-')
        byte(static_cast<unsigned char>(*parse++));
      while (*parse != '\0' && *parse != ']') {
        if (*parse == '-') {
          parse++;
          if (*parse == ']' || *parse == '\0') {
            byte('-');
          } else {
            int from = static_cast<unsigned char>(parse[-2]) + 1;
            int to = static_cast<unsigned char>(*parse);
            if (from > to + 1) return fail("invalid [] range");
            for (; from <= to; from++) byte(static_cast<unsigned char>(from));
            parse++;
          }
        } else {
          byte(static_cast<unsigned char>(*parse++));
        }
      }
      byte(0);
      if (*parse != ']') return fail("unmatched []");
      parse++;
      *flagp |= HASWIDTH | SIMPLE;
      return ret;
    }
    case '(': {
      parse++;
      int flags = 0;
      ret = reg(true, &flags);
      if (ret == NONE) return NONE;
      *flagp |= flags & (HASWIDTH | SPSTART);
      return ret;
    }
    case '\0':
    case '|':
    case ')':
      return fail("internal urp");  // branch() stops before these
    case '?':
    case '+':
    case '*':
      return fail("?+* follows nothing");
    case '\\': {
      parse++;
      if (*parse == '\0') return fail("trailing \\");
      char e = *parse++;
      switch (e) {
        case 'n':
          e = '\n';
          break;
        case 'r':
          e = '\r';
          break;
        case 't':
          e = '\t';
          break;
        case 'f':
          e = '\f';
          break;
        default:
          break;
      }
      ret = node(static_cast<int>(op::literal));
      byte(static_cast<unsigned char>(e));
      byte(0);
      *flagp |= HASWIDTH | SIMPLE;
      return ret;
    }
    default: {
      std::size_t len = std::strcspn(parse, META);
      if (len == 0) return fail("internal disaster");
      // A quantifier after a run applies to its last character alone.
      if (len > 1 && ismult(parse[len])) len--;
      *flagp |= HASWIDTH;
      if (len == 1) *flagp |= SIMPLE;
      ret = node(static_cast<int>(op::literal));
      while (len-- > 0) byte(static_cast<unsigned char>(*parse++));
      byte(0);
      return ret;
    }
  }
}

// The (node, position) pairs from which the program failed to match.  With
// no back-references, whether the program matches from a node at a position
// depends on nothing else, so a pair that failed once fails again: keeping
// them turns the exponential backtracking of nested repetitions such as
// (a|a)* or (x+x+)+ into polynomial work.  Rows are made for the nodes that
// fail, one bit per subject position; the memory is bounded, and past the
// bound the step limit still holds.
class fail_memo {
 public:
  // Worth the allocation only once a match has done real work.
  static constexpr long START_STEPS = 4096;
  static constexpr std::size_t MAX_BYTES = 8u << 20;

  bool active() const { return width_ != 0; }
  void start(std::size_t program_len, std::size_t subject_len) {
    width_ = subject_len + 1;
    words_ = (width_ + 63) / 64;
    row_of_.assign(program_len, -1);
  }
  bool failed(std::size_t node, std::size_t pos) const {
    if (node >= row_of_.size() || pos >= width_) return false;
    std::int32_t row = row_of_[node];
    return row >= 0 && (bits_[row * words_ + pos / 64] >> (pos % 64) & 1) != 0;
  }
  void set_failed(std::size_t node, std::size_t pos) {
    if (node >= row_of_.size() || pos >= width_) return;
    std::int32_t& row = row_of_[node];
    if (row < 0) {
      if ((bits_.size() + words_) * sizeof(std::uint64_t) > MAX_BYTES) return;
      row = static_cast<std::int32_t>(bits_.size() / words_);
      bits_.resize(bits_.size() + words_, 0);
    }
    bits_[row * words_ + pos / 64] |= std::uint64_t{1} << (pos % 64);
  }

 private:
  std::size_t width_ = 0;             // subject length + 1; 0 while inactive
  std::size_t words_ = 0;             // 64-bit words per row
  std::vector<std::int32_t> row_of_;  // program offset -> row, -1: none
  std::vector<std::uint64_t> bits_;
};

// One match in progress.
struct matcher {
  matcher(xregexp* p, const char* subject)
      : prog(p),
        input(subject),
        bol(subject),
        startp(p->starts),
        endp(p->ends) {}

  const xregexp* prog;
  const char* input;  // current position in the subject
  const char* bol;    // start of the subject
  const char** startp;
  const char** endp;
  int depth = 0;
  long steps = 0;
  bool aborted = false;  // a bound or a damaged program stopped the match
  fail_memo memo;

  const unsigned char* next_of(const unsigned char* p) {
    unsigned off = (unsigned{p[1]} << 8) | p[2];
    if (off == 0) return nullptr;
    const unsigned char* base = prog->program;
    std::ptrdiff_t at = p - base;
    std::ptrdiff_t n = p[0] == static_cast<unsigned char>(op::back)
                           ? at - static_cast<std::ptrdiff_t>(off)
                           : at + static_cast<std::ptrdiff_t>(off);
    if (n < 1 || n + 3 > static_cast<std::ptrdiff_t>(prog->program_len)) {
      stop("corrupted pointers");
      return nullptr;
    }
    return base + n;
  }
  void stop(const char* text) {
    if (!aborted) xreg_error(text);
    aborted = true;
  }
  static const char* operand(const unsigned char* p) {
    return reinterpret_cast<const char*>(p + 3);
  }

  std::size_t repeat(const unsigned char* p);
  bool match(const unsigned char* scan);
  bool run(const unsigned char* scan);
  bool attempt(const char* at);
};

// How many times the simple node p matches from the current position.
std::size_t matcher::repeat(const unsigned char* p) {
  const char* s = input;
  const char* opnd = operand(p);
  switch (static_cast<op>(p[0])) {
    case op::any:
      return std::strlen(s);
    case op::literal: {
      std::size_t n = 0;
      while (*opnd != '\0' && s[n] == *opnd) n++;
      return n;
    }
    case op::in_set: {
      std::size_t n = 0;
      while (s[n] != '\0' && std::strchr(opnd, s[n]) != nullptr) n++;
      return n;
    }
    case op::not_in_set: {
      std::size_t n = 0;
      while (s[n] != '\0' && std::strchr(opnd, s[n]) == nullptr) n++;
      return n;
    }
    default:
      stop("internal foulup");
      return 0;
  }
}

struct depth_guard {
  int& d;
  explicit depth_guard(int& x) : d(x) { ++d; }
  ~depth_guard() { --d; }
};

// Runs the program from scan at the current position; true when it reaches
// `end`.  Recurses for alternatives, groups and repetitions.  A true result
// is the whole match, so only failures are worth remembering.
bool matcher::match(const unsigned char* scan) {
  depth_guard g(depth);
  if (depth > XREG_MAXDEPTH) {
    stop("nesting too deep");
    return false;
  }
  if (scan == nullptr) return run(scan);
  if (!memo.active() && steps > fail_memo::START_STEPS)
    memo.start(prog->program_len, std::strlen(bol));
  const auto node = static_cast<std::size_t>(scan - prog->program);
  const auto pos = static_cast<std::size_t>(input - bol);
  if (memo.active() && memo.failed(node, pos)) return false;
  if (run(scan)) return true;
  if (memo.active() && !aborted) memo.set_failed(node, pos);
  return false;
}

bool matcher::run(const unsigned char* scan) {
  while (scan != nullptr) {
    if (aborted) return false;
    if (++steps > XREG_MAXSTEPS) {
      stop("too much backtracking");
      return false;
    }
    const unsigned char* next = next_of(scan);
    if (aborted) return false;
    int kind = scan[0];
    switch (static_cast<op>(kind)) {
      case op::at_start:
        if (input != bol) return false;
        break;
      case op::at_end:
        if (*input != '\0') return false;
        break;
      case op::any:
        if (*input == '\0') return false;
        input++;
        break;
      case op::literal: {
        const char* opnd = operand(scan);
        if (*opnd != *input) return false;
        std::size_t len = std::strlen(opnd);
        if (len > 1 && std::strncmp(opnd, input, len) != 0) return false;
        input += len;
        break;
      }
      case op::in_set:
        if (*input == '\0' || std::strchr(operand(scan), *input) == nullptr)
          return false;
        input++;
        break;
      case op::not_in_set:
        if (*input == '\0' || std::strchr(operand(scan), *input) != nullptr)
          return false;
        input++;
        break;
      case op::empty:
      case op::back:
        break;
      case op::alternative: {
        if (next == nullptr ||
            next[0] != static_cast<unsigned char>(op::alternative)) {
          next = scan + 3;  // only one choice: no need to recurse
        } else {
          do {
            const char* save = input;
            if (match(scan + 3)) return true;
            if (aborted) return false;
            input = save;
            scan = next_of(scan);
          } while (scan != nullptr &&
                   scan[0] == static_cast<unsigned char>(op::alternative));
          return false;
        }
        break;
      }
      case op::star:
      case op::plus: {
        char nextch = '\0';
        if (next != nullptr &&
            next[0] == static_cast<unsigned char>(op::literal))
          nextch = *operand(next);
        std::size_t min = kind == static_cast<int>(op::star) ? 0 : 1;
        const char* save = input;
        std::size_t no = repeat(scan + 3);
        if (aborted) return false;
        while (no >= min) {
          input = save + no;
          if (nextch == '\0' || *input == nextch) {
            if (match(next)) return true;
            if (aborted) return false;
          }
          if (no == 0) break;
          no--;
          if (++steps > XREG_MAXSTEPS) {
            stop("too much backtracking");
            return false;
          }
        }
        input = save;
        return false;
      }
      case op::end:
        return true;
      default:
        if (kind >= OPEN_FIRST && kind <= OPEN_LAST) {
          int no = kind - static_cast<int>(op::open);
          const char* save = input;
          if (!match(next)) return false;
          // The last pass through a repeated group wins: record only if a
          // later pass has not already done it.
          if (startp[no] == nullptr) startp[no] = save;
          return true;
        }
        if (kind >= CLOSE_FIRST && kind <= CLOSE_LAST) {
          int no = kind - static_cast<int>(op::close);
          const char* save = input;
          if (!match(next)) return false;
          if (endp[no] == nullptr) endp[no] = save;
          return true;
        }
        stop("memory corruption");
        return false;
    }
    scan = next;
  }
  stop("corrupted pointers");
  return false;
}

bool matcher::attempt(const char* at) {
  input = at;
  for (int i = 0; i < NSUBEXP; i++) startp[i] = endp[i] = nullptr;
  if (match(prog->program + 1)) {
    startp[0] = at;
    endp[0] = input;
    return true;
  }
  return false;
}

}  // namespace

xregexp* xregcmp(const char* pattern) {
  if (pattern == nullptr) {
    xreg_error("null argument");
    return nullptr;
  }
  signed char capmap[XREG_NMARKS];

  // Pass 1: syntax check and size.
  std::memset(capmap, -1, sizeof capmap);
  compiler c1;
  c1.parse = pattern;
  c1.capmap = capmap;
  c1.byte(XREG_MAGIC);
  int flags = 0;
  if (c1.reg(false, &flags) == NONE) return nullptr;
  if (c1.size > MAX_PROGRAM) {
    xreg_error("regexp too big");
    return nullptr;
  }

  std::size_t total = offsetof(xregexp, program) + c1.size;
  auto* r = static_cast<xregexp*>(xmalloc(total));
  if (r == nullptr) {
    xreg_error("out of space");
    return nullptr;
  }
  std::memset(r, 0, total);

  // Pass 2: emit.
  std::memset(capmap, -1, sizeof capmap);
  compiler c2;
  c2.parse = pattern;
  c2.capmap = capmap;
  c2.code = r->program;
  c2.byte(XREG_MAGIC);
  if (c2.reg(false, &flags) == NONE) {
    xregfree(r);
    return nullptr;
  }
  r->program_len = c2.size;
  std::memcpy(r->capture_map, capmap, sizeof capmap);

  // Hints, from the one top-level alternative when there is only one.
  const unsigned char* prog = r->program;
  std::size_t first = 1;
  std::size_t after = c2.next_of(first);
  if (after != NONE && prog[after] == static_cast<unsigned char>(op::end)) {
    std::size_t scan = first + 3;
    if (prog[scan] == static_cast<unsigned char>(op::literal))
      r->first_char = static_cast<char>(prog[scan + 3]);
    else if (prog[scan] == static_cast<unsigned char>(op::at_start))
      r->anchored = 1;
    if (flags & SPSTART) {
      const char* longest = nullptr;
      std::size_t len = 0;
      for (; scan != NONE; scan = c2.next_of(scan)) {
        if (prog[scan] != static_cast<unsigned char>(op::literal)) continue;
        const char* opnd = reinterpret_cast<const char*>(prog + scan + 3);
        if (std::strlen(opnd) >= len) {
          longest = opnd;
          len = std::strlen(opnd);
        }
      }
      r->required = longest;
      r->required_len = len;
    }
  }
  return r;
}

int xregxec(xregexp* prog, const char* subject) {
  if (prog == nullptr || subject == nullptr) {
    xreg_error("null parameter");
    return 0;
  }
  if (prog->program[0] != XREG_MAGIC) {
    xreg_error("corrupted program");
    return 0;
  }
  if (prog->required != nullptr &&
      std::strstr(subject, prog->required) == nullptr)
    return 0;

  matcher m(prog, subject);
  if (prog->anchored) return m.attempt(subject) ? 1 : 0;
  if (prog->first_char != '\0') {
    for (const char* s = subject; (s = std::strchr(s, prog->first_char)); s++) {
      if (m.attempt(s)) return 1;
      if (m.aborted) return 0;
    }
    return 0;
  }
  const char* s = subject;
  do {
    if (m.attempt(s)) return 1;
    if (m.aborted) return 0;
  } while (*s++ != '\0');
  return 0;
}

const char* xregex(xregexp* prog, const char* subject, xreg_buf out0,
                   xreg_buf out1, xreg_buf out2, xreg_buf out3, xreg_buf out4,
                   xreg_buf out5, xreg_buf out6, xreg_buf out7, xreg_buf out8,
                   xreg_buf out9) {
  if (xregxec(prog, subject) != 1) return nullptr;
  const xreg_buf out[XREG_NMARKS] = {out0, out1, out2, out3, out4,
                                     out5, out6, out7, out8, out9};
  std::size_t lens[XREG_NMARKS] = {};
  // Every capture must fit before any buffer is touched.
  for (int d = 0; d < XREG_NMARKS; d++) {
    int g = prog->capture_map[d];
    if (g < 0 || g >= NSUBEXP || out[d].data == nullptr) continue;
    const char* s = prog->starts[g];
    const char* e = prog->ends[g];
    lens[d] = s != nullptr && e != nullptr && e > s
                  ? static_cast<std::size_t>(e - s)
                  : 0;
    if (lens[d] >= out[d].size) {
      xreg_error("capture buffer too small");
      return nullptr;
    }
  }
  for (int d = 0; d < XREG_NMARKS; d++) {
    int g = prog->capture_map[d];
    if (g < 0 || g >= NSUBEXP || out[d].data == nullptr) continue;
    if (lens[d] > 0) std::memcpy(out[d].data, prog->starts[g], lens[d]);
    out[d].data[lens[d]] = '\0';
  }
  return prog->starts[0];
}

void xregfree(xregexp* prog) {
  if (prog != nullptr) (void)xmfree(prog);
}

}  // namespace qvs
