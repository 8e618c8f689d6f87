// dos_machine.cpp -- the emulated 8086 and DOS of the stub tests, on Unicorn.
#include "sfx/dos_machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace hako::test {

// The range is half-open, so equal bounds give false. Addresses past the end of the map count as
// not written, and an empty map gives false too.
bool DosResult::wrote_between(std::uint32_t from, std::uint32_t to) const {
    for (std::uint32_t a = from; a < to && a < written.size(); ++a)
        if (written[a]) return true;
    return false;
}

namespace {

// The highest address a segment and offset can form is FFFF:FFFF, or 0x10FFEF, which still fits.
// The per-address tables of writes and checked instructions have this size, so a linear address
// can index them directly.
constexpr std::uint32_t MEMORY = 0x110000;  // 1 MB and the wrap-around above it

// The descriptor belongs to the emulated handle: function 3Eh closes it, and run_dos closes those
// still open at the end. The key lets function 57h find the file's stamp from its handle.
struct OpenFile {
    int fd = -1;
    std::string key;  // path relative to the folder
};

// State and behaviour of one run. Before each instruction code_hook checks it and notes its
// address, write_hook then judges and records its memory writes, and interrupt_hook answers its
// DOS calls with host files below the setup's folder. All three report through the same result,
// and the first fault ends the run. The hooks hold a pointer to this object, so it must stay in
// place while the emulator runs.
struct Machine {
    const DosSetup& setup;
    DosResult& result;
    uc_engine* uc = nullptr;
    // Linear bounds of the program's block, the end exclusive. Function 4Ah moves the end, and
    // later instructions and writes are held to the new bound.
    std::uint32_t memory_start = 0;
    std::uint32_t memory_end = 0;
    std::map<int, OpenFile> files;
    // Handles 0 to 4 are DOS's standard ones, so files start at 5. Numbers are not reused after a
    // close, which makes a stale handle fail with error 6.
    int next_handle = 5;
    std::vector<std::uint8_t> checked;  // per address: 1 when the instruction there is 8086

    // Keeps the first reason, since later ones are often only consequences of it. This merely asks
    // the emulator to stop: the calling handler goes on running and must return by itself.
    void stop(const std::string& why) {
        if (result.fault.empty()) result.fault = why;
        uc_emu_stop(uc);
    }

    std::uint16_t reg(int id) {
        std::uint16_t v = 0;
        uc_reg_read(uc, id, &v);
        return v;
    }
    void set(int id, std::uint16_t v) { uc_reg_write(uc, id, &v); }
    void set_al(std::uint8_t v) { set(UC_X86_REG_AX, (reg(UC_X86_REG_AX) & 0xFF00) | v); }
    // Carry is bit 0 of the flags. The emulator handles the interrupt without pushing flags that a
    // return would restore, so the program sees this change directly after its INT.
    void carry(bool on) {
        std::uint32_t flags = 0;
        uc_reg_read(uc, UC_X86_REG_EFLAGS, &flags);
        flags = on ? flags | 1 : flags & ~1u;
        uc_reg_write(uc, UC_X86_REG_EFLAGS, &flags);
    }
    // DOS's way to fail: the code in AX and carry set. A successful call has to clear carry
    // through ok(), or the program would see the carry of earlier arithmetic.
    void error(std::uint16_t code) {
        set(UC_X86_REG_AX, code);
        carry(true);
    }
    void ok() { carry(false); }

    std::uint8_t byte(std::uint32_t linear) {
        std::uint8_t b = 0;
        // The modulo keeps a look-ahead near the end of memory inside the mapped range.
        uc_mem_read(uc, linear % MEMORY, &b, 1);
        return b;
    }
    // Segment times 16 plus offset, without wrapping at 1 MB: 1000:0100 is 0x10100, and FFFF:0010
    // is 0x100000 rather than 0.
    static std::uint32_t linear(std::uint16_t seg, std::uint16_t off) {
        return (std::uint32_t(seg) << 4) + off;
    }
    // The end character is not part of the result. The offset wraps within its segment as on the
    // 8086, and without an end character the string is cut at the limit.
    std::string string_at(std::uint16_t seg, std::uint16_t off, char end, std::size_t limit) {
        std::string s;
        for (std::size_t i = 0; i < limit; ++i) {
            const char c =
                static_cast<char>(byte(linear(seg, static_cast<std::uint16_t>(off + i))));
            if (c == end) return s;
            s += c;
        }
        return s;
    }
    // A write the program asked DOS for counts like one of its own.
    bool note_write(std::uint32_t from, std::uint32_t size) {
        // An empty transfer touches nothing, and it must not reach the sum below, where from +
        // size - 1 would name the byte before it.
        if (size == 0) return true;
        if (from < memory_start || from + size > memory_end) {
            stop("DOS asked to write outside the program's memory");
            return false;
        }
        // The first byte picks the buffer and the whole span must fit in it. Interrupt frames pass
        // through here as well, so a setup that lists buffers has to list the program's stack
        // among them.
        if (!setup.buffers.empty() && !inside(buffer_at(from), from, size, "a DOS call"))
            return false;
        for (std::uint32_t a = from; a < from + size; ++a) result.written[a] = true;
        result.lowest_write = std::min(result.lowest_write, from);
        // The highest address is inclusive, unlike memory_end.
        result.highest_write = std::max(result.highest_write, from + size - 1);
        return true;
    }

    // DOS path to a path relative to the folder: drive dropped, '\' and '/' (never a second
    // byte of a double-byte character) between components, ASCII letters upper-cased. As on
    // DOS, ".." goes up one directory but never above the root, so no path leaves the folder.
    std::string host_key(const std::string& dos) {
        std::string s = dos;
        // There is no current directory: "C:X" and "C:\X" both become "X".
        if (s.size() >= 2 && s[1] == ':') s = s.substr(2);
        std::string out, part;
        auto flush = [&] {
            // Going up removes the last component with its slash: "A/B" becomes "A", "A" becomes
            // empty, and empty stays empty. Empty components and "." add nothing, so doubled
            // separators do no harm.
            if (part == "..") {
                const auto up = out.find_last_of('/');
                out.erase(up == std::string::npos ? 0 : up);
            } else if (!part.empty() && part != ".") {
                if (!out.empty()) out += '/';
                out += part;
            }
            part.clear();
        };
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            // A lead byte takes its follower along unread. In the pair 83 5C the second byte
            // equals '\' but belongs to the character, and a follower in the range of a to z must
            // keep its value as well.
            if ((c >= 0x80 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFD)) {
                part += s[i];
                if (i + 1 < s.size()) part += s[++i];
            } else if (c == '\\' || c == '/') {
                flush();
            } else {
                part += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : s[i];
            }
        }
        // The last component has no separator after it to end it.
        flush();
        return out;
    }
    // An empty key names the folder itself, the root of the emulated drive, which is why callers
    // that create or open test for it first.
    std::filesystem::path host(const std::string& key) { return setup.folder / key; }
    std::string path_arg() {
        return host_key(string_at(reg(UC_X86_REG_DS), reg(UC_X86_REG_DX), '\0', 128));
    }
    // Looks only at attributes the program set during this run, bit 0 being read-only. The host
    // file's own permissions play no part.
    bool read_only(const std::string& key) {
        auto it = result.stamps.find(key);
        return it != result.stamps.end() && it->second.attribute && (*it->second.attribute & 1);
    }

    void out(char c) { result.output += c; }

    // A key is 0 to 255, so -1 cannot be mistaken for one. It means the run has already been
    // stopped.
    int key() {
        if (result.keys_read >= setup.keys.size()) {
            stop("the program asked for a key beyond those given");
            return -1;
        }
        return static_cast<unsigned char>(setup.keys[result.keys_read++]);
    }

    // Dispatches on AH, with arguments taken from the registers and results put back there. A
    // function without a case stops the run, so a program cannot come to depend on a call that did
    // nothing.
    void dos() {
        const std::uint16_t ax = reg(UC_X86_REG_AX);
        const std::uint8_t ah = ax >> 8, al = ax & 0xFF;
        const std::uint16_t bx = reg(UC_X86_REG_BX), cx = reg(UC_X86_REG_CX),
                            dx = reg(UC_X86_REG_DX), ds = reg(UC_X86_REG_DS);
        switch (ah) {
            case 0x01:
            case 0x07:
            case 0x08: {
                const int k = key();
                if (k < 0) return;
                // Of the three key functions only 01h echoes what was typed.
                if (ah == 0x01) out(static_cast<char>(k));
                set_al(static_cast<std::uint8_t>(k));
                return;
            }
            case 0x02:
                out(static_cast<char>(dx & 0xFF));
                set_al(dx & 0xFF);
                return;
            case 0x06:
                if ((dx & 0xFF) == 0xFF) return stop("direct console input is not emulated");
                out(static_cast<char>(dx & 0xFF));
                return;
            case 0x09:
                // The limit of 0x10000 visits each offset of the segment once, so a string without
                // '$' still ends.
                result.output += string_at(ds, dx, '$', 0x10000);
                set_al('$');
                return;
            // The major version goes in AL and the minor in AH: version 3.30 gives AX = 1E03.
            case 0x30:
                set(UC_X86_REG_AX, std::uint16_t(setup.dos_minor << 8 | setup.dos_major));
                set(UC_X86_REG_BX, 0);
                set(UC_X86_REG_CX, 0);
                return;
            case 0x37:
                if (al != 0) return stop("switch character: only AL = 0 is emulated");
                set_al(0);
                set(UC_X86_REG_DX, (dx & 0xFF00) | static_cast<unsigned char>(setup.switch_char));
                return;
            case 0x39: {
                const std::string key = path_arg();
                std::error_code ec;
                // An existing name is refused before the attempt, so a failure of the creation
                // itself can be reported as error 3, a missing path.
                if (key.empty() || std::filesystem::exists(host(key), ec)) return error(5);
                if (!std::filesystem::create_directory(host(key), ec)) return error(3);
                return ok();
            }
            case 0x3C: {
                const std::string key = path_arg();
                if (key.empty() || std::filesystem::is_directory(host(key)) || read_only(key))
                    return error(5);
                const int fd = ::open(host(key).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
                if (fd < 0) return error(3);
                // A new file starts without stamps, so a time or attribute from an earlier file of
                // that name does not cling to it. This waits until the open has succeeded.
                result.stamps[key] = FileStamp{};
                files[next_handle] = OpenFile{fd, key};
                set(UC_X86_REG_AX, static_cast<std::uint16_t>(next_handle++));
                return ok();
            }
            case 0x3D: {
                const std::string key = path_arg();
                if (key.empty() || !std::filesystem::is_regular_file(host(key))) return error(2);
                // Only the low two bits choose the access: 0 reads, and other values open for both
                // reading and writing.
                const int fd = ::open(host(key).c_str(), (al & 3) == 0 ? O_RDONLY : O_RDWR);
                if (fd < 0) return error(5);
                files[next_handle] = OpenFile{fd, key};
                set(UC_X86_REG_AX, static_cast<std::uint16_t>(next_handle++));
                return ok();
            }
            case 0x3E: {
                // Closing a standard handle succeeds and changes nothing, so output through
                // handles 1 and 2 keeps working.
                if (bx < 5) return ok();
                auto it = files.find(bx);
                if (it == files.end()) return error(6);
                ::close(it->second.fd);
                files.erase(it);
                return ok();
            }
            case 0x3F: {
                auto it = files.find(bx);
                if (it == files.end()) return bx == 0 ? stop("reading standard input") : error(6);
                // The host puts the data into memory, which does not trigger the write hook, so
                // the span is judged here. It is the full count asked for, even when the file ends
                // sooner: the buffer must have room for CX bytes.
                if (!note_write(linear(ds, dx), cx)) return;
                std::vector<std::uint8_t> buf(cx);
                const ssize_t n = ::read(it->second.fd, buf.data(), cx);
                if (n < 0) return error(5);
                uc_mem_write(uc, linear(ds, dx), buf.data(), static_cast<std::size_t>(n));
                set(UC_X86_REG_AX, static_cast<std::uint16_t>(n));
                return ok();
            }
            case 0x40: {
                std::vector<std::uint8_t> buf(cx);
                uc_mem_read(uc, linear(ds, dx), buf.data(), cx);
                // Standard output and standard error are collected in one string, in the order
                // written.
                if (bx == 1 || bx == 2) {
                    result.output.append(buf.begin(), buf.end());
                    set(UC_X86_REG_AX, cx);
                    return ok();
                }
                auto it = files.find(bx);
                if (it == files.end()) return error(6);
                // On DOS a write of zero bytes sets the file's length to the current position,
                // cutting or extending it.
                if (cx == 0) {
                    const off_t at = ::lseek(it->second.fd, 0, SEEK_CUR);
                    if (::ftruncate(it->second.fd, at) != 0) return error(5);
                    set(UC_X86_REG_AX, 0);
                    return ok();
                }
                std::size_t n = cx;
                // A full disk is no error on DOS but a short count, with carry clear. With 100
                // bytes of space left, a write of 512 stores 100 and returns AX = 100, and the
                // next returns 0. The program has to compare AX with CX.
                if (space) {
                    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *space));
                    *space -= n;
                }
                if (n > 0 && ::write(it->second.fd, buf.data(), n) != static_cast<ssize_t>(n))
                    return error(5);
                set(UC_X86_REG_AX, static_cast<std::uint16_t>(n));
                return ok();
            }
            case 0x41: {
                const std::string key = path_arg();
                if (read_only(key)) return error(5);
                std::error_code ec;
                if (!std::filesystem::is_regular_file(host(key))) return error(2);
                // The contents are kept for the tests before the file goes, as they cannot be read
                // afterwards.
                std::ifstream held(host(key), std::ios::binary);
                result.deleted[key].assign(std::istreambuf_iterator<char>(held),
                                           std::istreambuf_iterator<char>());
                if (!std::filesystem::remove(host(key), ec)) return error(2);
                // Done only once the file is gone, so a failed delete keeps its attributes.
                result.stamps.erase(key);
                return ok();
            }
            case 0x42: {
                auto it = files.find(bx);
                if (it == files.end() || al > 2) return error(6);
                // From the start of the file the offset is unsigned, otherwise signed: CX:DX =
                // FFFF:FFFC means 4 back from the end with AL = 2, but 4294967292 with AL = 0.
                const off_t offset = (al == 0) ? off_t(std::uint32_t(cx) << 16 | dx)
                                               : off_t(std::int32_t(std::uint32_t(cx) << 16 | dx));
                const off_t at = ::lseek(it->second.fd, offset,
                                         al == 0   ? SEEK_SET
                                         : al == 1 ? SEEK_CUR
                                                   : SEEK_END);
                if (at < 0) return error(25);
                set(UC_X86_REG_AX, static_cast<std::uint16_t>(at));
                set(UC_X86_REG_DX, static_cast<std::uint16_t>(at >> 16));
                return ok();
            }
            case 0x43: {
                const std::string key = path_arg();
                std::error_code ec;
                if (key.empty() || !std::filesystem::exists(host(key), ec)) return error(2);
                if (al == 0) {
                    // A file whose attributes were never set shows the archive bit, a directory
                    // the directory bit. A recorded attribute replaces either.
                    std::uint16_t attr = std::filesystem::is_directory(host(key)) ? 0x10 : 0x20;
                    auto st = result.stamps.find(key);
                    if (st != result.stamps.end() && st->second.attribute)
                        attr = *st->second.attribute;
                    set(UC_X86_REG_CX, attr);
                    return ok();
                }
                if (al == 1) {
                    // Recorded in the result only. With CX = 1 the host file stays writable, but a
                    // later create or delete of that name fails with error 5 through read_only.
                    result.stamps[key].attribute = static_cast<std::uint8_t>(cx);
                    return ok();
                }
                return error(1);
            }
            case 0x4A: {
                if (reg(UC_X86_REG_ES) != setup.psp_segment) return error(9);
                // BX counts paragraphs from the prefix: segment 1000h with BX = 100h ends at
                // linear 0x11000. The block may grow again, up to the top of memory.
                const std::uint32_t end = linear(setup.psp_segment, 0) + std::uint32_t(bx) * 16;
                if (end > std::uint32_t(setup.top_of_memory) * 16) return error(8);
                memory_end = end;
                return ok();
            }
            case 0x4C:
                // Setting the status marks a proper exit. run_dos takes a status still below zero
                // as a program that did not end by itself.
                result.status = al;
                uc_emu_stop(uc);
                return;
            case 0x57: {
                auto it = files.find(bx);
                if (it == files.end()) return error(6);
                if (al != 1) return stop("only setting a file's date and time is emulated");
                // Times and dates live in the result beside the attributes; the host file keeps
                // its own.
                result.stamps[it->second.key].time = cx;
                result.stamps[it->second.key].date = dx;
                return ok();
            }
            default:
                // The number in the message is decimal: function 4Bh is reported as 75.
                stop("DOS function " + std::to_string(ah) + " is not emulated");
        }
    }

    // A copy, because the setup is constant and each write to a file takes its bytes from it.
    // Without a value the disk is unlimited.
    std::optional<std::uint64_t> space = setup.disk_space;

    // Whether the instruction at `at` is one the 8086 has: prefixes and opcodes of the 80186
    // and later (and the 8087's escapes) are refused.
    bool is_8086(std::uint32_t at) {
        std::uint8_t code[8];
        for (int i = 0; i < 8; ++i) code[i] = byte(at + i);
        int i = 0;
        // Segment overrides, LOCK and REP are passed over. The prefixes 64h to 67h are not among
        // them, so they arrive below as opcodes and are refused.
        while (i < 7 && (code[i] == 0x26 || code[i] == 0x2E || code[i] == 0x36 || code[i] == 0x3E ||
                         code[i] == 0xF0 || code[i] == 0xF2 || code[i] == 0xF3))
            ++i;
        const std::uint8_t op = code[i];
        // Bits 3 to 5 of the byte after the opcode. They mean something only for opcodes with an
        // operand byte, so they are tested below together with such opcodes.
        const std::uint8_t reg = (code[i + 1] >> 3) & 7;
        if (op == 0x0F || (op >= 0x60 && op <= 0x6F) || op == 0x64 || op == 0x65 || op == 0x66 ||
            op == 0x67 || op == 0xC0 || op == 0xC1 || op == 0xC8 || op == 0xC9 || op == 0xD6 ||
            op == 0xF1 || (op >= 0xD8 && op <= 0xDF))
            return false;
        if ((op == 0x8C || op == 0x8E) && reg > 3) return false;  // FS, GS
        if ((op == 0x8F || op == 0xC6 || op == 0xC7) && reg != 0) return false;
        if (op == 0xFE && reg > 1) return false;
        if (op == 0xFF && reg == 7) return false;
        return true;
    }

    void code_hook(std::uint64_t address) {
        const auto at = static_cast<std::uint32_t>(address);
        // Bounds a program that loops forever, as the emulator itself is started without a limit.
        if (++result.instructions > setup.instruction_limit)
            return stop("instruction limit reached");
        // Comes before the table of checked addresses is used, so the program cannot run on
        // through the environment or past its block.
        if (at < memory_start || at >= memory_end)
            return stop("instruction outside the program's memory");
        // Set before the instruction executes, so that a write it makes can be traced back to it.
        current = at;
        if (checked[at]) return;
        if (!is_8086(at)) {
            char text[64];
            std::snprintf(text, sizeof text, "not an 8086 instruction at %05X", at);
            return stop(text);
        }
        checked[at] = 1;
    }

    // ---- The watch on the program's buffers (DosSetup::buffers).

    std::uint32_t current = 0;  // linear address of the instruction being run
    struct Run {
        std::uint32_t end;
        int buffer;
    };
    // Remembers, for each writing instruction, where it would write next if it goes on filling the
    // same buffer, as a string store or a copy loop does.
    std::map<std::uint32_t, Run> runs;  // by instruction: where its last write ended

    // Gives the index of the first listed buffer that holds the address, or -1. Where buffers
    // overlap, the order of the list decides.
    int buffer_at(std::uint32_t at) const {
        for (std::size_t i = 0; i < setup.buffers.size(); ++i) {
            const WatchedBuffer& b = setup.buffers[i];
            if (at >= b.start && at < b.start + b.size) return static_cast<int>(i);
        }
        return -1;
    }

    // True only when the whole span lies in the given buffer. False means the run has been stopped
    // with a message naming the writer and the address.
    bool inside(int buffer, std::uint32_t at, std::uint32_t size, const std::string& by) {
        char text[160];
        if (buffer < 0) {
            std::snprintf(text, sizeof text, "%s wrote at %05X, in no buffer of the program",
                          by.c_str(), at);
        } else {
            const WatchedBuffer& b = setup.buffers[static_cast<std::size_t>(buffer)];
            if (at >= b.start && at + size <= b.start + b.size) return true;
            std::snprintf(text, sizeof text,
                          "%s wrote %u bytes at %05X, outside %s (%05X, %u bytes)", by.c_str(),
                          size, at, b.name.c_str(), b.start, b.size);
        }
        stop(text);
        return false;
    }

    // The buffer that a write by the current instruction belongs to.
    int owner(std::uint32_t at) {
        std::uint8_t code[6];
        uc_mem_read(uc, current, code, sizeof code);
        int i = 0;
        int segment = -1;
        while (i < 5 && (code[i] == 0x26 || code[i] == 0x2E || code[i] == 0x36 || code[i] == 0x3E ||
                         code[i] == 0xF0 || code[i] == 0xF2 || code[i] == 0xF3)) {
            if (code[i] == 0x26) segment = UC_X86_REG_ES;
            if (code[i] == 0x2E) segment = UC_X86_REG_CS;
            if (code[i] == 0x36) segment = UC_X86_REG_SS;
            if (code[i] == 0x3E) segment = UC_X86_REG_DS;
            ++i;
        }
        const std::uint8_t op = code[i];
        // Opcodes with an operand byte that can name memory to write. Others, such as string
        // stores and pushes, have no such byte and are judged by their last write.
        const bool modrm = (op < 0x40 && (op & 7) < 4) || (op >= 0x80 && op <= 0x8F) ||
                           (op >= 0xC4 && op <= 0xC7) || (op >= 0xD0 && op <= 0xD3) || op == 0xF6 ||
                           op == 0xF7 || op == 0xFE || op == 0xFF;
        if (modrm && i < 4) {
            const int mod = code[i + 1] >> 6, rm = code[i + 1] & 7;
            // A fixed address does not run past anything, so the address itself tells the buffer.
            if (mod == 0 && rm == 6) return buffer_at(at);  // an absolute address
            if (mod == 2) {
                // Without an override, forms that use BP go through SS and the rest through DS.
                if (segment < 0)
                    segment = (rm == 2 || rm == 3 || rm == 6) ? UC_X86_REG_SS : UC_X86_REG_DS;
                const std::uint32_t base = std::uint32_t(reg(segment)) << 4;
                const auto disp = static_cast<std::uint16_t>(code[i + 2] | code[i + 3] << 8);
                const auto sum = static_cast<std::uint16_t>(at - base - disp);
                // Of displacement and register part the larger is taken as the buffer's start and
                // the smaller as the index. With the segment at 0x10000, displacement 2000h and a
                // write at 0x12100, the register part is 100h, so the buffer at 0x12000 is meant.
                // If that buffer is 100h bytes long, watch then reports the overrun, whatever lies
                // behind it.
                return buffer_at(base + std::max(disp, sum));
            }
        }
        const auto run = runs.find(current);
        // A write that begins where this instruction's last one ended belongs to the same buffer,
        // even when another starts at that address. Any other address begins a new run and is
        // looked up afresh.
        if (run != runs.end() && run->second.end == at) return run->second.buffer;
        return buffer_at(at);
    }

    // A write that fits moves the run on to its end. Otherwise inside() can only fail, and it is
    // called to word the fault and stop.
    void watch(std::uint32_t at, int size) {
        const int buffer = owner(at);
        const auto n = static_cast<std::uint32_t>(size);
        if (buffer >= 0) {
            const WatchedBuffer& b = setup.buffers[static_cast<std::size_t>(buffer)];
            if (at >= b.start && at + n <= b.start + b.size) {
                runs[current] = Run{at + n, buffer};
                return;
            }
        }
        char by[48];
        // Relative to the program's prefix, so for a COM file it is the offset that the program
        // itself uses, with the first instruction at 0100.
        std::snprintf(by, sizeof by, "the instruction at offset %04X",
                      static_cast<unsigned>(current - memory_start) & 0xFFFF);
        inside(buffer, at, n, by);
    }

    // Covers the program's own writes; what DOS stores for it goes through note_write. Both fill
    // the same map and the same lowest and highest addresses.
    void write_hook(std::uint64_t address, int size) {
        const auto at = static_cast<std::uint32_t>(address);
        if (at < memory_start || at + size > memory_end) {
            char text[64];
            std::snprintf(text, sizeof text, "write outside the program's memory at %05X", at);
            return stop(text);
        }
        if (!setup.buffers.empty()) watch(at, size);
        for (int k = 0; k < size; ++k) result.written[at + k] = true;
        result.lowest_write = std::min(result.lowest_write, at);
        result.highest_write = std::max(result.highest_write, at + size - 1);
    }

    void interrupt_hook(std::uint32_t number) {
        // The interrupt's own push of flags, CS and IP lands on the program's stack, as on DOS;
        // DOS's entry then saves the caller's nine registers there too (AX..ES, 18 bytes)
        // before it moves to a stack of its own.
        const std::uint16_t pushed = number == 0x21 ? 24 : 6;
        // The subtraction wraps within the stack segment as pushes do: SP = FFFE less 24 gives
        // FFE6. SP itself is not changed, since the program finds it restored after the call.
        const std::uint32_t sp =
            linear(reg(UC_X86_REG_SS), static_cast<std::uint16_t>(reg(UC_X86_REG_SP) - pushed));
        if (!note_write(sp, pushed)) return;
        // Overwrites what lies below SP, so a program that keeps data there loses it here as it
        // would on DOS.
        const std::vector<std::uint8_t> junk(pushed, 0xA5);
        uc_mem_write(uc, sp, junk.data(), junk.size());
        if (number == 0x21) return dos();
        if (number == 0x20) {
            result.status = 0;
            uc_emu_stop(uc);
            return;
        }
        if (number == 0x2E) {
            AutoRun run;
            // The command is recorded, not run. The text starts at DS:SI and ends before the
            // carriage return.
            run.command = string_at(reg(UC_X86_REG_DS), reg(UC_X86_REG_SI), '\r', 130);
            // The size after any 4Ah call, so a test can tell whether the program gave memory back
            // before it ran the command.
            run.block_paragraphs = static_cast<std::uint16_t>((memory_end - memory_start) / 16);
            result.auto_runs.push_back(run);
            // The command interpreter keeps no register; a stub must restore its own.
            for (int id : {UC_X86_REG_AX, UC_X86_REG_BX, UC_X86_REG_CX, UC_X86_REG_DX,
                           UC_X86_REG_SI, UC_X86_REG_DI, UC_X86_REG_BP, UC_X86_REG_SP,
                           UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS})
                set(id, 0x5A5A);
            return;
        }
        stop("interrupt " + std::to_string(number) + " is not emulated");
    }
};

// Unicorn calls plain functions, so these three pass each event on to the machine whose address
// was given with the hook.
void on_code(uc_engine*, std::uint64_t address, std::uint32_t, void* machine) {
    static_cast<Machine*>(machine)->code_hook(address);
}
void on_write(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t,
              void* machine) {
    static_cast<Machine*>(machine)->write_hook(address, size);
}
void on_interrupt(uc_engine*, std::uint32_t number, void* machine) {
    static_cast<Machine*>(machine)->interrupt_hook(number);
}

// Low byte first, as the 8086 stores words. The vector must already reach to at + 1.
void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
    v[at] = static_cast<std::uint8_t>(x);
    v[at + 1] = static_cast<std::uint8_t>(x >> 8);
}
std::uint16_t get16(const std::vector<std::uint8_t>& v, std::size_t at) {
    return static_cast<std::uint16_t>(v[at] | v[at + 1] << 8);
}

}  // namespace

// Loads the program as DOS would, with environment, prefix and image, sets the registers and runs
// it until it exits or a fault stops it. Problems before the start also come back as a fault in
// the result, so a caller should look at that before anything else.
DosResult run_dos(const DosSetup& setup) {
    DosResult result;
    result.written.assign(MEMORY, false);
    std::ifstream in(setup.folder / setup.program, std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    if (file.empty()) {
        result.fault = "program file missing";
        return result;
    }

    Machine m{setup, result};
    m.checked.assign(MEMORY, 0);
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &m.uc) != UC_ERR_OK) {
        result.fault = "cannot start the emulator";
        return result;
    }
    // Closes the emulator on every way out from here, including the early returns for files that
    // do not fit.
    std::unique_ptr<uc_engine, decltype(&uc_close)> engine(m.uc, uc_close);
    uc_mem_map(m.uc, 0, MEMORY, UC_PROT_ALL);

    const std::uint16_t psp = setup.psp_segment;
    m.memory_start = psp * 16u;
    m.memory_end = setup.top_of_memory * 16u;

    // The environment, below the program: two strings, the count word and the program's path.
    const std::uint16_t env_segment = static_cast<std::uint16_t>(psp - 0x20);
    // It has 20h paragraphs, 512 bytes, below the prefix. The two strings with their zeros take 32
    // bytes, the closing zero one and the count two, so the path starts at offset 35. All of it
    // lies below memory_start: the program may read it, but writing there is a fault.
    std::vector<std::uint8_t> env;
    for (const char* var : {"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\"}) {
        env.insert(env.end(), var, var + std::strlen(var));
        env.push_back(0);
    }
    env.push_back(0);
    env.push_back(static_cast<std::uint8_t>(setup.env_count));
    env.push_back(static_cast<std::uint8_t>(setup.env_count >> 8));
    const std::string path = setup.env_path.value_or("C:\\" + setup.program);
    env.insert(env.end(), path.begin(), path.end());
    env.push_back(0);
    uc_mem_write(m.uc, env_segment * 16u, env.data(), env.size());
    if (!setup.pre3_name.empty()) {
        std::string name = setup.pre3_name;
        name.push_back('\0');
        // Counted back from the top of memory: a top of A000h gives the address 0x9FC89.
        uc_mem_write(m.uc, (setup.top_of_memory - 0x38) * 16u + 9, name.data(), name.size());
    }

    std::vector<std::uint8_t> prefix(256, 0);
    // These two bytes are INT 20h, so a program that jumps or returns to offset 0 of its prefix
    // exits with status 0.
    prefix[0] = 0xCD;
    prefix[1] = 0x20;
    put16(prefix, 2, setup.top_of_memory);
    put16(prefix, 0x2C, env_segment);
    // With 126 characters the carriage return falls on 0x81 + 126 = 0xFF, the last byte of the
    // prefix. A longer tail would push it into the program.
    const std::string tail = setup.command_tail.substr(0, 126);
    prefix[0x80] = static_cast<std::uint8_t>(tail.size());
    std::memcpy(&prefix[0x81], tail.data(), tail.size());
    prefix[0x81 + tail.size()] = '\r';
    uc_mem_write(m.uc, m.memory_start, prefix.data(), prefix.size());

    std::uint16_t cs = psp, ip = 0x100, ss = psp, sp = 0xFFFE;
    if (file.size() >= 28 && file[0] == 'M' && file[1] == 'Z') {
        const std::uint32_t pages = get16(file, 4), last = get16(file, 2);
        // The page count includes a partly filled last page: 3 pages with 100 bytes in the last
        // make 1536 - 412 = 1124 bytes. A last count of 0 means that page is full.
        const std::uint32_t size = pages * 512 - (last ? 512 - last : 0);
        const std::uint32_t header = get16(file, 8) * 16u;
        if (size > file.size() || header > size) {
            result.fault = "EXE header does not fit the file";
            return result;
        }
        const std::uint32_t load = (psp + 0x10) * 16u;
        // Besides the image, the header's least extra memory has to fit, given in paragraphs at
        // offset 10.
        if (load + (size - header) + get16(file, 10) * 16u > m.memory_end) {
            result.fault = "not enough memory to load the EXE file";
            return result;
        }
        uc_mem_write(m.uc, load, file.data() + header, size - header);
        const std::uint16_t base = static_cast<std::uint16_t>(psp + 0x10);
        // The header counts the stack and code segments from the load address, which is 10h
        // paragraphs above the prefix.
        ss = static_cast<std::uint16_t>(base + get16(file, 14));
        sp = get16(file, 16);
        ip = get16(file, 20);
        cs = static_cast<std::uint16_t>(base + get16(file, 22));
        // DOS starts the program with a far return through its new stack: the start address
        // stays behind, just below the initial SP.
        std::vector<std::uint8_t> frame(4);
        put16(frame, 0, ip);
        put16(frame, 2, cs);
        uc_mem_write(m.uc, Machine::linear(ss, static_cast<std::uint16_t>(sp - 4)), frame.data(),
                     frame.size());
    } else {
        // A COM file shares one segment with its 256-byte prefix, which leaves at most FF00h bytes
        // for it.
        if (m.memory_start + 0x100 + file.size() > m.memory_end || file.size() > 0xFF00) {
            result.fault = "COM file does not fit";
            return result;
        }
        uc_mem_write(m.uc, m.memory_start + 0x100, file.data(), file.size());
        const std::uint8_t zero[2] = {0, 0};
        // The word at the initial SP. A near return from the program's top level takes it as
        // offset 0 and so reaches the INT 20h there.
        uc_mem_write(m.uc, m.memory_start + 0xFFFE, zero, 2);
    }
    for (auto [id, v] : {std::pair{UC_X86_REG_CS, cs},
                         {UC_X86_REG_SS, ss},
                         {UC_X86_REG_SP, sp},
                         {UC_X86_REG_DS, psp},
                         {UC_X86_REG_ES, psp},
                         {UC_X86_REG_IP, ip}})
        m.set(id, v);

    // Added after loading, so the map of writes holds only what happens during the run. A range
    // from 1 down to 0 means every address to Unicorn.
    uc_hook code, write, interrupt;
    uc_hook_add(m.uc, &code, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), &m, 1, 0);
    uc_hook_add(m.uc, &write, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_write), &m, 1, 0);
    uc_hook_add(m.uc, &interrupt, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), &m, 1, 0);
    // The two zeros set no limit on time or instructions; code_hook does the counting.
    const uc_err err = uc_emu_start(m.uc, Machine::linear(cs, ip), MEMORY, 0, 0);
    // An emulator error counts only when no handler has given a reason yet, as the handler's
    // message is the more exact one.
    if (err != UC_ERR_OK && result.fault.empty()) result.fault = uc_strerror(err);
    if (result.status < 0 && result.fault.empty()) result.fault = "the program did not exit";
    // Files the program left open are closed at its end, as DOS does.
    for (auto& [handle, f] : m.files) ::close(f.fd);
    return result;
}

}  // namespace hako::test
