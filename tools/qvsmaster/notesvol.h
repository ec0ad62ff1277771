#pragma once
// Lotus Notes databases in qvsmaster: paths of the volume "Lotus_Notes:",
// the helper registered as the service NOTES in the root prepared for the
// local agent, and the redirection that restores databases into a
// directory.

#include <string>

namespace qvs::master {

inline constexpr const char notes_volume[] = "Lotus_Notes:";

// True for "Lotus_Notes:" and "Lotus_Notes:/...".
bool is_notes_path(const std::string& p);
// "Lotus_Notes:" followed by the normalised absolute path inside the volume
// ("Lotus_Notes:/" for the volume itself).
std::string notes_path(const std::string& p);
// The path inside the volume of a normalised Notes path.
std::string notes_rest(const std::string& p);

// The stand-in helper: $QVSNOTES, else qvsnotes next to qvsmaster.
// The program `name` in qvsmaster's own folder, or the value of the
// environment variable `env` when it is set and not empty.
std::string program_beside_me(const char* env, const char* name);

std::string default_notes_helper();

// Registers `helper` serving `datadir` as the service NOTES in
// ROOT/kdq/services (other services of the file are kept).  False with
// *err.
bool register_notes_helper(const std::string& root, const std::string& helper,
                           const std::string& datadir, std::string* err);

}  // namespace qvs::master
