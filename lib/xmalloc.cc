#include "lib/xmalloc.h"

#include <cstdlib>

namespace qvs {

constinit xmem_state g_xmem;

const xm_class xm_classes[XM_NCLASS] = {
    {6, 512},  {8, 256},  {12, 256},  {16, 256},  {24, 256},  {32, 256},
    {48, 128}, {64, 32},  {80, 24},   {96, 20},   {112, 20},  {128, 20},
    {160, 6},  {192, 5},  {224, 4},   {256, 4},   {320, 3},   {384, 2},
    {448, 2},  {512, 2},  {640, 1},   {768, 1},   {896, 1},   {1032, 1},
    {1536, 1}, {2048, 1}};

void* mymalloc(std::size_t n) { return std::malloc(n == 0 ? 1 : n); }
void myfree(void* p) { std::free(p); }
int mchk(int) { return -1; }
int mchk_verify() { return 0; }
void* xmalloc(std::size_t n) { return std::malloc(n == 0 ? 1 : n); }
int xmfree(void* p) {
  if (p == nullptr) return 0;
  std::free(p);
  return -1;
}
int xmchk(int n) { return n; }
int inimemlog() { return 0; }
void endmemlog() {}
int xm_class_of(std::size_t n) {
  std::size_t total = n + XM_HDR;
  for (int c = 1; c < XM_NCLASS; ++c)
    if (xm_classes[c].size >= total) return c;
  return -1;
}
int xm_block_class(const void*) { return -1; }

}  // namespace qvs
