#include "core/startup.h"

// Passes argc, argv and the environment unchanged to qvs_main.
int main(int argc, char** argv, char** envp) {
  return qvs::qvs_main(argc, argv, envp);
}
