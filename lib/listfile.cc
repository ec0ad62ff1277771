/*
 * Reads and writes list text files: blocks of ITEM { name value ... } plus bare name and value
 * pairs for the list's own properties. All reading goes through one tokenizer whose state lives in
 * g_listfile: the look-ahead character, the current token in qmot, a token count for messages, and
 * the switch that returns # comments as tokens. getqmot fills qmot from a file or a memory range,
 * and the loaders copy each name out of it before reading the value. For the savers, quotemot
 * builds the quoted form of a text in that same buffer. The j functions keep one value per line
 * instead, dump_plist and load_plist wrap a file path around gsavelist and iloadlist, and
 * endlistfiles frees the names hloadlist recorded and resets the state.
 */
#include "lib/listfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/log.h"
#include "lib/xmalloc.h"

namespace qvs {

constexpr int log_module = 1;  // list text files

constinit listfile_state g_listfile;

namespace {

listfile_state& g = g_listfile;

// Carriage returns count as blanks, so files with CRLF line ends read the same.
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The next character of the source: the look-ahead when there is one.  A NUL
// ends the source like its real end does.
int next_char(qsource& s) {
  int c = g.lookahead;
  if (c != 0) {
    g.lookahead = 0;
    return c;
  }
  // A file takes precedence over a memory range, and a range past its end reads as EOF.
  if (s.f != nullptr) {
    c = std::getc(s.f);
  } else if (s.p != nullptr && s.p < s.end) {
    c = static_cast<unsigned char>(*s.p++);
  } else {
    c = EOF;
  }
  return c == 0 ? EOF : c;
}

// Keeps c (a NUL or the end reads as EOF, which is not "none") for the
// next token.
void keep_ahead(int c) { g.lookahead = c; }

// Appends to the token; false once it is full (the token then stays cut and
// is refused by the caller).
bool put(int c) {
  // qmot must hold QMOT_MAX characters and a terminator.
  if (g.qmotlen >= QMOT_MAX) return false;
  g.qmot[g.qmotlen++] = static_cast<char>(c);
  g.qmot[g.qmotlen] = '\0';
  return true;
}

void clear_token() {
  g.qmotlen = 0;
  g.qmot[0] = '\0';
}

std::string_view token() { return {g.qmot, g.qmotlen}; }

char* dup_text(const char* s) {
  std::size_t n = std::strlen(s) + 1;
  auto* d = static_cast<char*>(xmalloc(n));
  if (d != nullptr) std::memcpy(d, s, n);
  return d;
}

}  // namespace

int getqmot(qsource& src) {
  clear_token();
  // Once a character is refused, the rest of the token is still read, so that the next call starts
  // after it.
  bool fits = true;
  int kind = QMOT_END;
  int c = next_char(src);
  for (;;) {
    while (is_blank(c)) c = next_char(src);
    if (c == EOF) {
      clear_token();
      kind = QMOT_END;
      break;
    }
    if (c == '"') {
      for (;;) {
        c = next_char(src);
        // A backslash takes the next character as it is, quote or backslash included; there are no
        // other escapes.
        if (c == '\\')
          c = next_char(src);
        else if (c == '"')
          break;
        // An unclosed string fails at once, before the length test below.
        if (c == EOF) {
          KDLOG(10, 2, "String not closed at end of list file: \"%.40s",
                g.qmot);
          ++g.qmotcount;
          return QMOT_BAD;
        }
        if (fits) fits = put(c);
      }
      // The closing quote is consumed, not kept as look-ahead.
      kind = QMOT_STRING;
      break;
    }
    if (c == '#') {
      // With comments on, the token is the # and the rest of its line without the newline. The
      // loaders turn comments off, so there a # line is skipped like a blank.
      if (g.qcomments) {
        while (c != EOF && c != '\n') {
          if (fits) fits = put(c);
          c = next_char(src);
        }
        kind = QMOT_COMMENT;
        break;
      }
      while (c != EOF && c != '\n') c = next_char(src);
      continue;
    }
    if (c == '-') {
      // Prefixes whatever token follows, blanks or not.
      if (fits) fits = put(c);
      // So "- 12" reads as the number -12, and a lone - just before the end reads as the end.
      c = next_char(src);
      continue;
    }
    if (is_digit(c)) {
      while (is_digit(c)) {
        if (fits) fits = put(c);
        c = next_char(src);
      }
      // The character after the digits starts the next token: "12ab" gives the number 12, then the
      // word ab.
      keep_ahead(c);
      kind = QMOT_NUMBER;
      break;
    }
    // A word runs to the next blank and may hold quotes, braces or #. "ITEM{" is one word, not
    // ITEM followed by {.
    while (c != EOF && !is_blank(c)) {
      if (fits) fits = put(c);
      c = next_char(src);
    }
    keep_ahead(c);
    kind = QMOT_WORD;
    break;
  }
  ++g.qmotcount;
  // A token that is too long is still counted and consumed whole, then refused.
  if (!fits) {
    KDLOG(10, 1,
          "Token too long in list file (more than %zu characters): "
          "`%.40s...'",
          QMOT_MAX, g.qmot);
    return QMOT_BAD;
  }
  return kind;
}

const char* quotemot(const char* text) {
  clear_token();
  // Returns the shared token buffer, which the next getqmot or quotemot overwrites; that is why
  // the savers copy a quoted name before quoting its value.
  if (text == nullptr) return g.qmot;
  std::size_t quoted = 0;
  for (const char* p = text; *p != '\0'; ++p)
    quoted += (*p == '\\' || *p == '"') ? 2 : 1;
  // The length is checked before anything is written: a"b needs 4 characters, a\"b.
  if (quoted > QMOT_MAX) {
    KDLOG(10, 3,
          "Value too long for a list file (more than %zu "
          "characters once quoted): `%.40s...'",
          QMOT_MAX, text);
    return nullptr;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '"') (void)put('\\');
    (void)put(*p);
  }
  return g.qmot;
}

// ---- loaders ----

namespace {

enum class lmode { n, g, i, h };

// The loader the caller used: its lines carry this name.
const char* loader_name(lmode m) {
  switch (m) {
    case lmode::n:
      return "nloadlist";
    case lmode::g:
      return "gloadlist";
    case lmode::i:
      return "iloadlist";
    case lmode::h:
      return "hloadlist";
  }
  return "";
}

void report_error(lmode m) {
  switch (m) {
    case lmode::n:
      err_log(1, "pspace: %s", "Erreur nloadlist");
      break;
    case lmode::g:
      if (kd_log_gate(10)) {
        kd_log_attrs(loader_name(m), log_module, 10, 10);
        kd_log("bad end");
      }
      break;
    case lmode::i:
      err_log(1, "pspace: %s", "Erreur iloadlist");
      break;
    case lmode::h:
      err_log(1, "pspace: %s", "Erreur hloadlist");
      break;
  }
}

// Records name in the name table of hloadlist.  A record is one block: the
// pointer to its text (where the table finds the key), then the text.
bool record_name(const char* name) {
  // Made on first use; its records are freed only by endlistfiles.
  if (g.hloadnames == nullptr) {
    g.hloadnames = hini(HLOAD_NAMES_SIZE, HKEY_TEXT, nullptr);
    if (g.hloadnames == nullptr) return false;
  }
  // A name seen before needs no new record.
  if (hlec(g.hloadnames, name) != nullptr) return true;
  std::size_t n = std::strlen(name) + 1;
  xmem_ptr<char> rec(static_cast<char*>(xmalloc(sizeof(char*) + n)));
  if (rec == nullptr) return false;
  char* text = rec.get() + sizeof(char*);
  std::memcpy(text, name, n);
  // The table has no keyfn, so the record's first word must point at the text just after it.
  std::memcpy(rec.get(), &text, sizeof(char*));
  if (hins2(g.hloadnames, rec.get()) != HOK) return false;
  (void)rec.release();  // the table holds it
  return true;
}

// Restores the comment switch whatever way the loader leaves.
class comments_off {
 public:
  comments_off() : saved_(g.qcomments) { g.qcomments = false; }
  ~comments_off() { g.qcomments = saved_; }
  comments_off(const comments_off&) = delete;
  comments_off& operator=(const comments_off&) = delete;

 private:
  bool saved_;
};

int load(std::FILE* f, xlist* l, lmode m) {
  if (f == nullptr || l == nullptr) {
    report_error(m);
    return -1;
  }
  comments_off no_comments;
  // A look-ahead left by an earlier source must not start this one.
  g.lookahead = 0;
  qsource src;
  src.f = f;
  // xpielem is given the previous element, starting from what xlastelm returns for the list.
  xelem* last = xlastelm(l);
  // Counts ITEM elements only, not list properties.
  int count = 0;
  char name[QMOT_MAX + 1];
  // Elements and properties stored before a failure stay in the list.
  auto fail = [&](const char* why) {
    if (kd_log_gate(10)) {
      kd_log_attrs(loader_name(m), log_module, 10, 11);
      kd_log("%s at token %ld of list file (`%.40s')", why, g.qmotcount,
             g.qmot);
    }
    report_error(m);
    return -1;
  };
  for (;;) {
    int k = getqmot(src);
    if (k == QMOT_END) break;
    if (k == QMOT_BAD) return fail("Bad token");
    // The test looks at the token text alone, so a quoted "ITEM" or "{" works like a bare one.
    if (token() == "ITEM") {
      if (getqmot(src) <= QMOT_END || token() != "{")
        return fail("Missing `{'");
      xelem* e = xpielem(last, l);
      if (e == nullptr) return fail("No memory");
      last = e;
      ++count;
      for (;;) {
        k = getqmot(src);
        if (k <= QMOT_END) return fail("Element not closed");
        // Any token reading }, quoted or not, ends the element; that is why save_elem refuses a
        // property named }.
        if (token() == "}") break;
        // The name is copied out of qmot before the value token overwrites it. qmotlen never
        // exceeds QMOT_MAX, so the name fits.
        std::memcpy(name, g.qmot, g.qmotlen + 1);
        k = getqmot(src);
        // A quoted "}" is a value; a bare one ends the element too early.
        if (k <= QMOT_END || (k != QMOT_STRING && token() == "}"))
          return fail("Missing value");
        xmem_ptr<char> v(dup_text(g.qmot));
        if (v == nullptr) return fail("No memory");
        xpnode* p = (m == lmode::n || m == lmode::g)
                        ? xputprop(e, name, v.get())
                        : xaddprop(e, name, v.get());
        if (p == nullptr) return fail("Property not stored");
        (void)v.release();  // the element holds it
        // hloadlist also records each element property name, once, in the shared name table.
        if (m == lmode::h && !record_name(name))
          return fail("Name not recorded");
      }
      continue;
    }
    // Outside an element nloadlist accepts only ITEM; the other loaders read a name and a value as
    // a list property.
    if (m == lmode::n) return fail("`ITEM' expected");
    std::memcpy(name, g.qmot, g.qmotlen + 1);
    if (getqmot(src) <= QMOT_END) return fail("Missing value");
    xmem_ptr<char> v(dup_text(g.qmot));
    if (v == nullptr) return fail("No memory");
    if (xlputprop(l, name, v.get()) == nullptr) {
      return fail("Property not stored");
    }
    (void)v.release();  // the list holds it
  }
  // A read error also ends getc with EOF, which reads as the end of the tokens, so it can only be
  // told apart here.
  if (std::ferror(f)) return fail("Read error");
  return count;
}

}  // namespace

int nloadlist(std::FILE* f, xlist* l) { return load(f, l, lmode::n); }
int gloadlist(std::FILE* f, xlist* l) { return load(f, l, lmode::g); }
int iloadlist(std::FILE* f, xlist* l) { return load(f, l, lmode::i); }
int hloadlist(std::FILE* f, xlist* l) { return load(f, l, lmode::h); }

// ---- savers ----

namespace {

// A list property name reads back as the same bare word.
bool bare_ok(const char* s) {
  // Names that getqmot would read back differently must be quoted: an empty name, a leading digit
  // (a number token), - (a prefix joined to the next token), # (a comment), " (a string), or any
  // name holding a blank.
  if (*s == '\0' || is_digit(*s) || *s == '-' || *s == '#' || *s == '"')
    return false;
  for (const char* p = s; *p != '\0'; ++p)
    if (is_blank(*p)) return false;
  return true;
}

bool save_props(std::FILE* f, const xlist* l) {
  char qname[QMOT_MAX + 1];
  char number[16];
  for (const xpnode* p = l->props; p != nullptr; p = p->next) {
    // A list property named ITEM would load back as the start of an element.
    if (std::strcmp(p->name, "ITEM") == 0) {
      KDLOG(10, 20, "List property `%s' cannot be saved", p->name);
      return false;
    }
    const char* n = p->name;
    bool quoted = !bare_ok(n);
    if (quoted) {
      if (quotemot(n) == nullptr) return false;
      std::memcpy(qname, g.qmot, g.qmotlen + 1);
      n = qname;
    }
    // An integer (xlmodiprop) is written as its decimal text, as it travels.
    const char* text = p->value != nullptr ? p->value : "";
    if (p->ival) {
      std::snprintf(number, sizeof number, "%d",
                    static_cast<int>(xpnode_ival(p)));
      text = number;
    }
    const char* v = quotemot(text);
    if (v == nullptr) return false;
    // Bare names are written as they are; values are always quoted.
    std::fprintf(f, quoted ? "\"%s\"\t\"%s\"\n" : "%s\t\"%s\"\n", n, v);
  }
  return true;
}

bool save_elem(std::FILE* f, const xelem* e) {
  char qname[QMOT_MAX + 1];
  // Element property names and values are always quoted.
  std::fprintf(f, "%s\t{\n", "ITEM");
  for (const xpnode* p = e->props; p != nullptr; p = p->next) {
    if (std::strcmp(p->name, "}") == 0) {
      KDLOG(10, 21, "Property `%s' cannot be saved", p->name);
      return false;
    }
    if (quotemot(p->name) == nullptr) return false;
    std::memcpy(qname, g.qmot, g.qmotlen + 1);
    const char* v = quotemot(p->value != nullptr ? p->value : "");
    if (v == nullptr) return false;
    std::fprintf(f, "\t\"%s\"\t\"%s\"\n", qname, v);
  }
  std::fprintf(f, "}\n\n");
  return true;
}

// with_props is set for gsavelist only. nsavelist writes elements alone, which is all nloadlist
// accepts.
int save(std::FILE* f, const xlist* l, bool with_props) {
  if (f == nullptr || l == nullptr) return -1;
  if (with_props && !save_props(f, l)) return -1;
  int count = 0;
  for (const xelem* e = l->elems; e != nullptr; e = e->next) {
    if (!save_elem(f, e)) return -1;
    ++count;
  }
  // Buffered write errors may show only when flushed, so the count is returned only after fflush
  // and ferror both succeed.
  if (std::fflush(f) != 0 || std::ferror(f)) {
    int err = errno;
    KDLOG(10, 22, "Cannot write list file: %s", std::strerror(err));
    return -1;
  }
  return count;
}

}  // namespace

int nsavelist(std::FILE* f, const xlist* l) { return save(f, l, false); }
int gsavelist(std::FILE* f, const xlist* l) { return save(f, l, true); }

int jloadlist(std::FILE* f, xlist* l, const char* name) {
  if (f == nullptr || l == nullptr || name == nullptr || *name == '\0')
    return -1;
  // The list is emptied first, which the token loaders do not do.
  razlist(l);
  g.lookahead = 0;
  // A line, its newline and the terminating zero.
  char line[QMOT_MAX + 2];
  int lines = 0;
  xelem* last = nullptr;
  // Each line becomes one element holding the single property name; an empty line gives an empty
  // value.
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::size_t len = std::strlen(line);
    // A line without a newline is either the file's last line, kept, or longer than QMOT_MAX,
    // refused. With a buffer of QMOT_MAX + 2, a line of QMOT_MAX + 1 characters arrives without
    // its newline and is refused.
    if (len > 0 && line[len - 1] == '\n') {
      line[--len] = '\0';
    } else if (len > QMOT_MAX) {
      KDLOG(10, 30,
            "Line %d of list file too long (more than %zu "
            "characters)",
            lines + 1, QMOT_MAX);
      return -1;
    }
    xelem* e = xpielem(last, l);
    xmem_ptr<char> v(e == nullptr ? nullptr : dup_text(line));
    if (v == nullptr || xputprop(e, name, v.get()) == nullptr) {
      // Only the element of the failing line is removed; the earlier lines stay.
      if (e != nullptr) xremelem(&e, l);
      KDLOG(10, 31, "No memory for line %d of list file", lines + 1);
      return -1;
    }
    (void)v.release();  // the element holds it
    last = e;
    ++lines;
  }
  if (std::ferror(f)) {
    KDLOG(10, 32, "Cannot read list file after line %d", lines);
    return -1;
  }
  return lines;
}

int jsavelist(std::FILE* f, const xlist* l, const char* name) {
  if (f == nullptr || l == nullptr) return -1;
  int count = 0;
  for (xelem* e = l->elems; e != nullptr; e = e->next) {
    char** v = xgetprop(e, name);
    // A missing property is written as an empty line.
    const char* text = v != nullptr && *v != nullptr ? *v : "";
    // A line reads back as one value only without a newline and within the
    // line length of jloadlist.
    if (std::strchr(text, '\n') != nullptr || std::strlen(text) > QMOT_MAX) {
      KDLOG(10, 33, "Value of `%s' cannot be written as one line: `%.40s'",
            name, text);
      return -1;
    }
    std::fprintf(f, "%s\n", text);
    ++count;
  }
  if (std::fflush(f) != 0 || std::ferror(f)) {
    int err = errno;
    KDLOG(10, 22, "Cannot write list file: %s", std::strerror(err));
    return -1;
  }
  return count;
}

int dump_plist(const xlist* l, const char* path) {
  if (l == nullptr || path == nullptr) return RETNON;
  // The e in the mode asks for close-on-exec, a glibc extension.
  std::FILE* f = std::fopen(path, "we");
  if (f == nullptr) {
    int err = errno;
    KDLOG(10, 40, "Cannot create file `%s': %s", path, std::strerror(err));
    return RETNON;
  }
  int n = gsavelist(f, l);
  // fclose can report a write error too, so both results decide.
  bool closed = std::fclose(f) == 0;
  if (n < 0 || !closed) {
    // A file cut in the middle would load as a shorter list.
    KDLOG(10, 41, "Bad end: list not saved to `%s'", path);
    (void)::unlink(path);
    return RETNON;
  }
  // A list without elements is saved but reports RETNON.
  return n > 0 ? RETOUI : RETNON;
}

int load_plist(xlist* l, const char* path) {
  if (l == nullptr || path == nullptr) return RETNON;
  std::FILE* f = std::fopen(path, "re");
  // A file that cannot be opened leaves the list as it was. Once the file is open the list is
  // emptied, and a failed load keeps what was read.
  if (f == nullptr) return RETNON;
  razlist(l);
  int n = iloadlist(f, l);
  std::fclose(f);
  return n < 0 ? RETNON : RETOUI;
}

void endlistfiles() {
  if (g.hloadnames != nullptr) {
    // Each record is one xmalloc block holding the pointer and the text, so one xmfree frees it;
    // hfin then frees only the table.
    for (void* r = hfirst(g.hloadnames); r != nullptr;) {
      void* next = hnext(g.hloadnames);
      (void)xmfree(r);
      r = next;
    }
    (void)hfin(g.hloadnames);
  }
  // Every field goes back to its default, so the next hloadlist starts a new name table.
  g = listfile_state{};
}

}  // namespace qvs
