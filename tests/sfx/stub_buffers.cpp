// stub_buffers.cpp -- the stubs' buffers from their nasm symbol lists.
#include "sfx/stub_buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace hako::test {

namespace {

std::map<std::string, std::uint32_t> read_map(const std::string& stub) {
    std::map<std::string, std::uint32_t> symbols;
    std::ifstream in(std::string(HAKO_STUB_MAP_DIR) + "/stub_" + stub + ".map");
    std::string line;
    while (std::getline(in, line)) {
        // "VALUE NAME" for constants, "REAL VIRTUAL NAME" for labels; all values in hex.
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        if (w.size() < 2 || w.size() > 3) continue;
        if (w[0].find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) continue;
        symbols[w.back()] = static_cast<std::uint32_t>(std::stoul(w[0], nullptr, 16));
    }
    return symbols;
}

}  // namespace

std::vector<WatchedBuffer> stub_buffers(const SfxFile& file, std::uint16_t psp) {
    const bool b = file.form == SfxForm::EXE_B;
    const auto symbols = read_map(b ? "b" : "a");
    auto value = [&](const std::string& name) {
        const auto it = symbols.find(name);
        EXPECT_NE(it, symbols.end()) << "stub symbol " << name << " not listed";
        return it == symbols.end() ? 0 : it->second;
    };
    std::vector<WatchedBuffer> buffers;

    // The work area, each part up to the next; the two position tables are one buffer, which
    // the stubs fill through one pointer.
    const std::vector<std::string> parts =
        b ? std::vector<std::string>{"FREQ",    "CHILD",       "PARENT", "POSHI",      "WINDOW",
                                     "HDR",     "OUTPATH",     "INBUF",  "WPOS",       "HANDLE",
                                     "CRC",     "XCRC",        "BITCNT", "ARCH",       "INPTR",
                                     "INEND",   "PACKED_LEFT", "PATHP",  "AFTER_NAME", "MATCH",
                                     "ONEBYTE", "WORK_END"}
          : std::vector<std::string>{"FREQ", "CHILD",  "PARENT", "CRCTAB",  "POSHI",  "WINDOW",
                                     "HDR",  "ARCOFF", "ARCSEG", "WPOS",    "HANDLE", "CRC",
                                     "XCRC", "BITBUF", "BITCNT", "WORK_END"};
    std::uint32_t work = 0;
    if (b) {
        work = (psp + (0x100 + value("IMAGE_SIZE") + 15) / 16) * 16u;
    } else {
        const std::size_t at = (file.form == SfxForm::EXE_A ? 32 : 0) + 2;
        work = (psp + (file.bytes.at(at) | file.bytes.at(at + 1) << 8)) * 16u;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        buffers.push_back(
            {parts[i], work + value(parts[i]), value(parts[i + 1]) - value(parts[i])});

    // What the image itself holds for writing: the answer letter, and in stub B the name field
    // (cut at its first blank), the auto-run command (its CR), the switch counts and flags.
    const std::vector<std::pair<std::string, std::uint32_t>> slots =
        b ? std::vector<std::pair<std::string, std::uint32_t>>{{"ANSWER", 1},   {"namef", 13},
                                                               {"autocmd", 13}, {"xcount", 1},
                                                               {"acount", 1},   {"wordlen", 2},
                                                               {"auto_due", 1}, {"edir_end", 2}}
          : std::vector<std::pair<std::string, std::uint32_t>>{{"ANSWER", 1}};
    for (const auto& [name, size] : slots) buffers.push_back({name, psp * 16u + value(name), size});
    // Stub A's stack is the upper half of the prefix. Stub B's takes the rest of its work memory,
    // and moves to the prefix only for the auto-run, when the command line has been read.
    if (b)
        buffers.push_back(
            {"stack", work + value("WORK_END"), value("STACK_END") - value("WORK_END")});
    buffers.push_back({b ? "auto-run stack" : "stack", psp * 16u + 0x80, 0x80});
    return buffers;
}

}  // namespace hako::test
