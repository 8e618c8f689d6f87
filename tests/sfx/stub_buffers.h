// stub_buffers.h -- the buffers of a running stub, for the emulated DOS's watch on its writes.
#pragma once

#include <cstdint>
#include <vector>

#include "sfx/dos_machine.h"
#include "sfx/sfx_files.h"

namespace hako::test {

// The buffers of the stub that heads `file` when it runs with its prefix at segment `psp`:
// each table, buffer and variable of its work area, the slots of its image that it writes at
// run time, and its stack (stub B's at the end of its work memory). Offsets come from the
// symbols that nasm listed for the stub, so they follow its source.
std::vector<WatchedBuffer> stub_buffers(const SfxFile& file, std::uint16_t psp);

}  // namespace hako::test
