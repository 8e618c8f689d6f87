// dos_machine.h -- a small DOS for the stub tests: runs a COM or EXE file on an emulated 8086
// with a real program segment prefix and the DOS calls the stubs make, on a host folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hako::test {

// One buffer of the program, by linear address.
struct WatchedBuffer {
    std::string name;
    std::uint32_t start = 0;
    std::uint32_t size = 0;
};

struct DosSetup {
    std::filesystem::path folder;     // drive C:, also the current directory
    std::string program = "SFX.EXE";  // the file in `folder` that is run
    std::uint8_t dos_major = 5;
    std::uint8_t dos_minor = 0;
    std::uint16_t psp_segment = 0x0800;
    std::uint16_t top_of_memory = 0x9FFF;     // the segment at offset 2 of the prefix
    std::string command_tail;                 // without its CR
    std::string keys;                         // the keystrokes, in order
    std::optional<std::uint64_t> disk_space;  // bytes that writes may still add
    std::uint16_t env_count = 1;              // the word behind the environment's strings
    std::optional<std::string> env_path;      // default: "C:\" + program
    std::string pre3_name;                    // at (top of memory - 0x38):9, for DOS 2
    char switch_char = '/';
    std::uint64_t instruction_limit = 2'000'000'000;
    // When given, the watch on the program's buffers: every write, its own or one it asks DOS
    // for, must land inside the buffer it belongs to, or the run stops with a fault. A write
    // through a 16-bit displacement belongs to the buffer of the larger of the displacement
    // and the registers' sum (an array base and its index); a write that continues where the
    // same instruction's last one ended belongs to that one's buffer; any other write (a
    // pointer through registers alone, a push) to the buffer it lands in, and there must be one.
    std::vector<WatchedBuffer> buffers;
};

struct FileStamp {
    std::optional<std::uint16_t> time, date;  // as set through 5701h
    std::optional<std::uint8_t> attribute;    // as set through 4301h
};

struct AutoRun {
    std::string command;                 // count byte and text up to the CR
    std::uint16_t block_paragraphs = 0;  // the program's memory block at that moment
};

struct DosResult {
    int status = -1;                          // -1: no exit through 4Ch
    std::string output;                       // everything written to the console
    std::string fault;                        // why the run was stopped, empty after an exit
    std::uint32_t lowest_write = 0xFFFFFFFF;  // linear addresses written by the program
    std::uint32_t highest_write = 0;
    std::vector<bool> written;                // per linear address
    std::map<std::string, FileStamp> stamps;  // by path relative to the folder, '/' between
    // What each file that the program deleted held just before, by the same paths: a stub
    // deletes a file whose CRC is wrong, and a test wants to see where it went wrong.
    std::map<std::string, std::vector<std::uint8_t>> deleted;
    std::vector<AutoRun> auto_runs;
    std::uint64_t instructions = 0;
    std::uint32_t keys_read = 0;

    // Whether any byte in [from, to) was written.
    bool wrote_between(std::uint32_t from, std::uint32_t to) const;
};

// Loads `setup.program` from the folder at psp_segment:0100 and runs it to its exit, a fault or
// the instruction limit. Faults: an instruction the 8086 lacks, a write or instruction outside
// the program's memory (prefix segment to top of memory, or to the end of its block once
// resized), a DOS call the machine does not know, running out of keys.
DosResult run_dos(const DosSetup& setup);

}  // namespace hako::test
