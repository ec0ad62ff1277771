/*
 * Keeps two stores of settings. The preference table g_pref.preftab maps keys to value records
 * read from the first <app>.prf found along a search path, or from a named file. The list
 * g_pref.kdqlist holds the properties of the configuration file. Both files are parsed by getmot,
 * which reads blank-separated words, quoted strings and numbers, skips # comments, and carries a
 * one-character look-ahead in g_pref.motlook between calls. kdqpref searches the environment, then
 * the table, then the list. endprefs frees both stores and resets the state.
 */
#include "core/pref.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "lib/log.h"
#include "lib/xmalloc.h"

namespace qvs {

constexpr int log_module = 2001;

constinit pref_state g_pref;

namespace {

// One preference: heap copies of its key and value.  The key comes first,
// where the hash table looks for it.
struct pref_rec {
  // Because the key comes first, pref_key hands it to the text-keyed table.
  char* key;
  char* value;
};

const void* pref_key(const void* rec) {
  return static_cast<const pref_rec*>(rec)->key;
}

char* pref_strdup(const char* s) {
  std::size_t n = std::strlen(s) + 1;
  auto* d = static_cast<char*>(xmalloc(n));
  if (d != nullptr) std::memcpy(d, s, n);
  return d;
}

// Null key or value is tolerated, so add_pref can free a record that is only partly built.
void free_rec(pref_rec* r) {
  if (r->key != nullptr) (void)xmfree(r->key);
  if (r->value != nullptr) (void)xmfree(r->value);
  (void)xmfree(r);
}

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int next_char(std::FILE* f) {
  // The character left after the previous word comes first; 0 means there is none.
  int c = g_pref.motlook;
  if (c != 0) {
    g_pref.motlook = 0;
    return c;
  }
  return std::getc(f);
}

// Keeps the reader's look-ahead of whatever text was being read while one of
// our files is read from its beginning.
class saved_look {
 public:
  saved_look() : saved_(g_pref.motlook) { g_pref.motlook = 0; }
  ~saved_look() { g_pref.motlook = saved_; }
  saved_look(const saved_look&) = delete;
  saved_look& operator=(const saved_look&) = delete;

 private:
  int saved_;
};

// Inserts one preference; false only when memory runs out.
bool add_pref(const mot_buf& key, const mot_buf& value) {
  auto* r = static_cast<pref_rec*>(xmalloc(sizeof(pref_rec)));
  if (r == nullptr) return false;
  r->key = pref_strdup(key.c_str());
  r->value = pref_strdup(value.c_str());
  if (r->key == nullptr || r->value == nullptr) {
    free_rec(r);
    return false;
  }
  // A refused insert frees the record and logs a warning, but still returns true, so reading goes
  // on.
  if (hins2(g_pref.preftab, r) != HOK) {
    KDLOG(30, 12, "Warning - could not insert preference %s, value %s",
          key.c_str(), value.c_str());
    free_rec(r);
    return true;
  }
  KDLOG(60, 13, "Adding preference %s, value %s", key.c_str(), value.c_str());
  return true;
}

// Reads (key, value) pairs of an open preference file into the table.
void read_prefs(std::FILE* f) {
  // Clears the look-ahead so that a character pending from other text does not become the first
  // character of this file.
  saved_look keep;
  mot_buf key;
  mot_buf value;
  for (;;) {
    int kind = getmot(f, key, nullptr);
    // End of file, a number or a bad word as key ends reading quietly, and the pairs read so far
    // stay. For example, `TIMEOUT "30"` is added, while `TIMEOUT 30` stops reading because the
    // value is not quoted.
    if (kind != MOT_WORD && kind != MOT_QUOTED) break;
    if (getmot(f, value, nullptr) != MOT_QUOTED) {
      KDLOG(30, 11, "Warning - error in preference file on keyword %s",
            key.c_str());
      break;
    }
    if (!add_pref(key, value)) {
      KDLOG(10, 14, "Warning - could not insert preference %s, value %s",
            key.c_str(), value.c_str());
      break;
    }
  }
}

int load_pref_file(std::FILE* f) {
  KDLOG(60, 3, "Preference file found");
  // inipreftab keeps an existing table, so a second file adds to the same one.
  if (inipreftab() != RETOUI) return RETNON;
  read_prefs(f);
  return RETOUI;
}

}  // namespace

const char* getpref(const char* key) {
  if (key == nullptr || g_pref.preftab == nullptr) return nullptr;
  const auto* r = static_cast<const pref_rec*>(hlec(g_pref.preftab, key));
  return r == nullptr ? nullptr : r->value;
}

const char* kdqpref(const char* key) {
  if (key == nullptr || *key == '\0') return nullptr;
  if (const char* v = std::getenv(key); v != nullptr) return v;
  if (const char* v = getpref(key); v != nullptr) return v;
  if (g_pref.kdqlist == nullptr) return nullptr;
  const xpnode* p = xlgetpnode(g_pref.kdqlist, key);
  // An entry whose ival is set yields null.
  return p == nullptr || p->ival ? nullptr : p->value;
}

bool kdqisyes(const char* text) {
  if (text == nullptr) return false;
  const char* yes = "YES";
  // A short text stops at its terminator, because '\0' never equals a letter of "YES". So "Yes  "
  // is accepted, and "ye" and "yesno" are rejected.
  for (int i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != yes[i])
      return false;
  for (const char* p = text + 3; *p != '\0'; ++p)
    if (*p != ' ' && *p != '\t') return false;
  return true;
}

long pref_number(const char* key, const char* text, long def, long lo,
                 long hi) {
  if (text == nullptr) return def;
  std::string_view v(text);
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  long n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < lo ||
      n > hi) {
    KDLOG(10, 40, "Bad value `%s' for preference %s - using default value %ld",
          text, key, def);
    return def;
  }
  return n;
}

int inipreftab() {
  if (g_pref.preftab != nullptr) return RETOUI;
  g_pref.preftab = hini(PREFTAB_SIZE, HKEY_TEXT, pref_key);
  if (g_pref.preftab == nullptr) {
    KDLOG(10, 1, "Warning ! Could not initialize preference table ");
    return RETNON;
  }
  return RETOUI;
}

int iniprefs(const char* pathapplic, const char* nomapplic) {
  if (pathapplic == nullptr || *pathapplic == '\0') pathapplic = ".";
  if (nomapplic == nullptr) nomapplic = "";
  KDLOG(60, 2, "Looking for preference file in path %s", pathapplic);
  std::string_view rest(pathapplic);
  // Each colon-separated entry names a directory; empty entries are skipped. The first
  // <dir>/<app>.prf that opens is loaded and the search stops there, so later files are never
  // read. RETNON means no file was found.
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{}
                                           : rest.substr(colon + 1);
    if (dir.empty()) continue;
    path_buf name;
    if (!name.append(dir) || !name.append("/") || !name.append(nomapplic) ||
        !name.append(".prf")) {
      KDLOG(10, 4, "Name too long in `%.*s'", static_cast<int>(dir.size()),
            dir.data());
      continue;
    }
    file_ptr f(std::fopen(name.c_str(), "re"));
    if (f == nullptr) continue;
    return load_pref_file(f.get());
  }
  return RETNON;
}

int loadprefs(const char* path) {
  if (path == nullptr) return RETNON;
  file_ptr f(std::fopen(path, "re"));
  if (f == nullptr) return RETNON;
  return load_pref_file(f.get());
}

int loadkdqlist(std::FILE* f) {
  KDLOG(60, 20, "Entering");
  if (f == nullptr) return RETNON;
  if (g_pref.kdqlist == nullptr) {
    // The list is created once and reused, so later calls add to it.
    g_pref.kdqlist = newlist();
    if (g_pref.kdqlist == nullptr) {
      KDLOG(10, 24, "Warning ! Memory error loading configuration file");
      return RETNON;
    }
  }
  saved_look keep;
  mot_buf key;
  mot_buf value;
  for (;;) {
    int kind = getmot(f, key, nullptr);
    if (kind == MOT_END) {
      KDLOG(60, 21, "Loadkdqlist: normal end");
      return RETOUI;
    }
    // Anything other than a word or quoted key followed by a quoted value gives RETNON, and the
    // pairs already added stay in the list.
    if ((kind != MOT_WORD && kind != MOT_QUOTED) ||
        getmot(f, value, nullptr) != MOT_QUOTED) {
      KDLOG(10, 22, "Warning ! Error in configuration file");
      return RETNON;
    }
    // If the add fails, the smart pointer frees the copy; on success the list takes it over.
    xmem_ptr<char> val(pref_strdup(value.c_str()));
    if (val == nullptr ||
        xladdprop(g_pref.kdqlist, key.c_str(), val.get()) == nullptr) {
      KDLOG(10, 24, "Warning ! Memory error loading configuration file");
      return RETNON;
    }
    (void)val.release();  // the list holds it
    KDLOG(50, 23, "Loadkdqlist: Propriete: %s, Valeur: %s", key.c_str(),
          value.c_str());
  }
}

int loadkdqfile(const char* path) {
  if (path == nullptr) return RETNON;
  file_ptr f(std::fopen(path, "re"));
  if (f == nullptr) return RETNON;
  return loadkdqlist(f.get());
}

void endprefs() {
  if (g_pref.preftab != nullptr) {
    // Collect first: the walk must not see records being freed.
    for (void* r = hfirst(g_pref.preftab); r != nullptr;) {
      void* next = hnext(g_pref.preftab);
      free_rec(static_cast<pref_rec*>(r));
      r = next;
    }
    (void)hfin(g_pref.preftab);
  }
  if (g_pref.kdqlist != nullptr) (void)freelist(g_pref.kdqlist);
  // Resetting the state also clears the look-ahead, so a following read starts fresh.
  g_pref = pref_state{};
}

int getmot(std::FILE* f, mot_buf& word, long* number) {
  word.clear();
  if (f == nullptr) return MOT_END;
  int c = next_char(f);
  for (;;) {
    while (c != EOF && is_blank(c)) c = std::getc(f);
    if (c != '#') break;
    while (c != EOF && c != '\n') c = std::getc(f);
  }
  if (c == EOF) return MOT_END;
  bool fits = true;
  if (c == '"' || c == '\'' || c == '`') {
    const int quote = c;
    for (;;) {
      c = std::getc(f);
      // A backslash makes the next character literal, including the quote character. A backslash
      // at end of file ends in MOT_BAD.
      if (c == '\\')
        c = std::getc(f);
      else if (c == quote)
        break;
      if (c == EOF) {
        KDLOG(10, 31, "Quoted word not closed at end of file: `%s'",
              word.c_str());
        return MOT_BAD;
      }
      // Once the buffer is full, the rest of the word is still consumed but not stored, and the
      // word is reported as MOT_BAD.
      if (fits) fits = word.append(static_cast<char>(c));
    }
    if (!fits) {
      KDLOG(10, 30, "Word too long (more than %zu characters): `%.40s...'",
            word.capacity(), word.c_str());
      return MOT_BAD;
    }
    return MOT_QUOTED;
  }
  while (c != EOF && !is_blank(c)) {
    if (fits) fits = word.append(static_cast<char>(c));
    c = std::getc(f);
  }
  // The blank that ended the word has already been read, so it is kept for the next call.
  if (c != EOF) g_pref.motlook = c;
  if (!fits) {
    KDLOG(10, 30, "Word too long (more than %zu characters): `%.40s...'",
          word.capacity(), word.c_str());
    return MOT_BAD;
  }
  const char* w = word.c_str();
  const char* digits = *w == '-' ? w + 1 : w;
  // An unquoted word starting with a digit, or with '-' and a digit, is a number read by strtol in
  // base 0. So "0x1F" gives 31, "010" gives 8 and "12abc" gives 12; quoted text never counts as a
  // number.
  if (*digits >= '0' && *digits <= '9') {
    if (number != nullptr) *number = std::strtol(w, nullptr, 0);
    return MOT_NUMBER;
  }
  return MOT_WORD;
}

// Tries <dir>/<kind>_<service>.cfg, then <dir>/<kind>.cfg. For example, kind "auth" and service
// "ftp" try auth_ftp.cfg and then auth.cfg. It returns null, with a message, when neither one
// opens.
file_ptr opensrvcfg(const char* dir, const char* service, const char* kind) {
  if (dir == nullptr || service == nullptr || kind == nullptr) return nullptr;
  path_buf name;
  // A service name that would lead out of the directory only gets the
  // general file.
  bool own = *service != '\0' && std::strchr(service, '/') == nullptr;
  if (own && name.append(dir) && name.append('/') && name.append(kind) &&
      name.append('_') && name.append(service) && name.append(".cfg")) {
    if (file_ptr f(std::fopen(name.c_str(), "re")); f != nullptr) {
      err_log(5, " %s file for service '%s' is %s", kind, service,
              name.c_str());
      return f;
    }
  }
  name.clear();
  if (name.append(dir) && name.append('/') && name.append(kind) &&
      name.append(".cfg")) {
    if (file_ptr f(std::fopen(name.c_str(), "re")); f != nullptr) {
      if (g_log.kdqhighlog != 0) err_log(5, "Got opened file %s", name.c_str());
      return f;
    }
  }
  err_log(1, " No %s file found for service '%s'", kind, service);
  return nullptr;
}

}  // namespace qvs
