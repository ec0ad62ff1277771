#include "lib/blockpool.h"

#include "lib/xmalloc.h"

namespace qvs {

constinit blockpool_state g_blockpool;

void* rxmalloc(std::size_t size) { return xmalloc(size); }
void rxmfree(void* block) { (void)xmfree(block); }
int rxm_slots(int* nfree) {
  if (nfree != nullptr) *nfree = 0;
  return 0;
}

}  // namespace qvs
