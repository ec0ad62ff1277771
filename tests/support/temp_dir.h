#pragma once
// A fresh directory for one test, removed with its contents at the end.

#include <string>

namespace qvs::testpeer {

// /tmp/qvstest-<tag>-XXXXXX, made when the object is and readable by every
// user (a program that changed identity still reads its files there).  Kept
// after the test when QVSTEST_KEEP is set, for a look at what was left.
class temp_dir {
 public:
  explicit temp_dir(const char* tag = "tmp");
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  const char* c_str() const { return path_.c_str(); }
  // "<path>/<rel>".
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes `text` to <path>/<rel>, replacing what was there; returns the
  // file's path.
  std::string write(const std::string& rel, const std::string& text) const;
  // Makes <path>/<rel> (mode 0755) and returns its path.
  std::string mkdir(const std::string& rel) const;

 private:
  std::string path_;
};

}  // namespace qvs::testpeer
