// fuzz_read_header.cpp -- any archive bytes must walk header by header without an over-read.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/member_header.h"
#include "platform/platform.h"

// Puts the input in a scratch file and walks it as an archive through the stream layer, one header
// and its packed data at a time, until no further header is read or a check in the loop stops it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hako;
    // Built once per process, so each input overwrites the last; the process id keeps parallel
    // fuzzing processes apart.
    static const std::string path = "/tmp/hako-fuzz-header-" + std::to_string(getpid());
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        // Closing flushes the buffered bytes, which must reach the file before it is opened again
        // by path.
        std::fclose(f);
    }
    archive::Stream stream(platform::File::open(path, platform::OpenMode::read));
    archive::MemberHeader header;
    while (auto read = archive::read_header(stream, header)) {
        // What a listing reads of every header.
        volatile std::uint32_t sink = header.packed_size() ^ header.original_size() ^ header.crc() ^
                                      header.stamp() ^
                                      static_cast<std::uint32_t>(read->bare_name.size());
        (void)sink;
        // The packed size comes from the input itself, so a failed skip ends the walk as an
        // ordinary outcome.
        if (read->stored_name.size() > archive::MAX_NAME_LENGTH ||
            !stream.skip(header.packed_size()))
            break;
    }
    return 0;
}
