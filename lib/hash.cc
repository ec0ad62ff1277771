#include "lib/hash.h"

namespace qvs {

htable* hini(int, int, hkeyfn) { return nullptr; }
htable* hini2(int, int, hkeyfn) { return nullptr; }
int hext(htable*, int) { return HERR; }
int hfin(htable*) { return HERR; }
void* hlec(htable*, const void*) { return nullptr; }
int hins(htable*, void*) { return HNULL; }
int hins2(htable*, void*) { return HNULL; }
int hinsx(htable*, void*, const char*) { return HNULL; }
int hsup(htable*, const void*) { return HNULL; }
void* hfirst(htable*) { return nullptr; }
void* hnext(htable*) { return nullptr; }
int hchk(int) { return 0; }
std::uint32_t hhash(const void*, int) { return 0; }

}  // namespace qvs
