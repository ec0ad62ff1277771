#pragma once
// Restore output writers: the function that takes the raw bytes of the
// current binary property.  Plain file data goes to the output
// (restore/output.h), data blocks to the block decoder (restore/blocks.h),
// chunked object data to the object's restore command, device images to
// the device; refused data is discarded so that the stream stays in step.

#include <cstdint>

#include "restore/blocks.h"
#include "restore/output.h"

namespace qvs {

// Resets the writers for a file; `full` also reads SEEK_BLOCK_SIZE.
void inirstfile(bool full);
void inirstprocs(bool full);
// Chooses the writer of plain file data ("b_fsiz"): the output, or discard
// for a file refused.  RETOUI, or RETNON when the output cannot be opened.
[[nodiscard]] int inibinwr();
[[nodiscard]] int iniobjwr();
[[nodiscard]] int inidevwr();
// The file writer: the bytes go to the output.  Always the count given.
long binwrite(std::uint8_t* bytes, long count);
long discardwrite(std::uint8_t* bytes, long count);

}  // namespace qvs
