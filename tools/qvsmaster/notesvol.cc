/*
 * Handles paths on the Lotus Notes volume and the programs that work beside qvsmaster. Volume
 * paths are recognized by the notes_volume prefix and normalized so that ".." cannot climb out of
 * the volume. register_notes_helper rewrites the local agent's kdq/services file so that it holds
 * exactly one NOTES line naming the helper and the data directory. It copies every other line into
 * a ".new" file and renames that file over the old one.
 */
#include "tools/qvsmaster/notesvol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qvs::master {

bool is_notes_path(const std::string& p) {
  const std::size_t n = std::strlen(notes_volume);
  // The prefix must be followed by the end or by '/': with prefix P, "P" and "P/x" match, "Px"
  // does not.
  return p.compare(0, n, notes_volume) == 0 && (p.size() == n || p[n] == '/');
}

std::string notes_rest(const std::string& p) {
  // Assumes p begins with the volume prefix; it returns whatever follows it.
  return p.substr(std::strlen(notes_volume));
}

std::string notes_path(const std::string& p) {
  std::string rest = notes_rest(p);
  if (rest.empty()) rest = "/";
  // An empty remainder stands for the volume's root. A remainder such as "/a/b/" normalizes to
  // "/a/b/", and the trailing-slash loop below turns it into "/a/b". A leading "/.." is stripped
  // off ("/../x" becomes "/x").
  std::string n = std::filesystem::path(rest).lexically_normal().string();
  // ".." cannot climb above the volume's root.
  while (n.starts_with("/..")) n = n.size() == 3 ? "/" : n.substr(3);
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return notes_volume + n;
}

std::string program_beside_me(const char* env, const char* name) {
  // A non-empty environment variable takes precedence over the program's own directory.
  if (const char* e = std::getenv(env); e != nullptr && *e != '\0') return e;
  char self[PATH_MAX] = {};
  // readlink does not add a terminating NUL, so only the n bytes it reports are used. If it fails,
  // "." is used, which is relative to the current directory. Example: /opt/q/bin/qvsmaster with
  // name "qvs" yields /opt/q/bin/qvs.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = ".";
  if (n > 0) {
    dir.assign(self, static_cast<std::size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
  }
  return dir + "/" + name;
}

std::string default_notes_helper() {
  return program_beside_me("QVSNOTES", "qvsnotes");
}

bool register_notes_helper(const std::string& root, const std::string& helper,
                           const std::string& datadir, std::string* err) {
  // The services file splits words at blanks: such a path cannot be named.
  for (const std::string* s : {&helper, &datadir}) {
    if (s->find_first_of(" \t#\n") != std::string::npos) {
      *err = "`" + *s + "': a blank or # in a helper's path or data " +
             "directory cannot be written in the services file";
      return false;
    }
  }
  struct stat st;
  if (::stat(datadir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = "--notes-dir: `" + datadir + "' is not a directory";
    return false;
  }
  std::error_code ec;
  // Any error is ignored here; a directory that could not be made shows up when the file is
  // written.
  std::filesystem::create_directories(root + "/kdq", ec);
  const std::string file = root + "/kdq/services";
  std::string kept;
  {
    std::ifstream in(file);
    std::string line;
    // A missing file reads as empty. Every line whose first word is NOTES is dropped, so a second
    // registration replaces the line rather than adding one.
    while (std::getline(in, line)) {
      std::size_t b = line.find_first_not_of(" \t");
      if (b != std::string::npos && line.compare(b, 6, "NOTES ") == 0) continue;
      if (b != std::string::npos && line.compare(b, 6, "NOTES\t") == 0)
        continue;
      kept += line + "\n";
    }
  }
  const std::string tmp = file + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << kept << "NOTES " << helper << " qvsnotes " << datadir << "\n";
    if (!out.flush()) {
      *err = "cannot write `" + tmp + "'";
      return false;
    }
  }
  // The complete new file takes the name in one step, so the services file never appears
  // half-written.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    *err = "cannot write `" + file + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace qvs::master
