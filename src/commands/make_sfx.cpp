// make_sfx.cpp -- the S command: stub, filled-in fields and the members the stubs can decode.
#include "commands/make_sfx.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/member_header.h"
#include "archive/streams.h"
#include "commands/extract.h"
#include "commands/place_files.h"
#include "commands/rewrite.h"
#include "commands/sfx_archive.h"
#include "driver/errors.h"
#include "driver/names.h"
#include "driver/settings.h"
#include "sfx/stub_images.h"

namespace hako::commands {

using archive::checked;
using driver::format_text;
using driver::open_streams;
using driver::settings;

namespace {

void put16(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

// Drops the directory part of the stored name: the name moves up to offset 22 with its CRC
// behind it, and the size, the name length and the checksum follow.
void strip_directory(archive::MemberHeader& header, std::size_t name_start) {
    const std::size_t n = header.name_length();
    auto* name = header.bytes.data() + 22;
    std::copy(name + name_start, header.bytes.data() + header.total_size(), name);
    header.bytes.resize(header.total_size() - name_start);
    header.bytes[21] = static_cast<std::uint8_t>(n - name_start);
    header.bytes[0] = static_cast<std::uint8_t>(header.size() - name_start);
    header.bytes[1] = archive::header_checksum(header);
}

// Whether DOS takes the path component for a device: its stem (up to the first '.', cut to
// the 8 characters DOS keeps and stripped of trailing blanks) is one of the device names, in
// any letter case, whatever its extension.
bool is_dos_device(std::string_view component) {
    std::string stem(component.substr(0, std::min(component.find('.'), std::size_t{8})));
    while (stem.ends_with(' ')) stem.pop_back();
    driver::sjis_upper(stem);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CLOCK$")
        return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

// Whether any component of the output part names a DOS device.
bool names_a_device(std::string_view part) {
    for (;;) {
        const auto separator = driver::sjis_find(part, '\\');
        if (is_dos_device(part.substr(0, separator.value_or(part.size())))) return true;
        if (!separator) return false;
        part.remove_prefix(*separator + 1);
    }
}

// The name under which the member goes into the program: the stored name for stub B, the bare
// name for stub A; nothing when a stub cannot take it. `unsafe` tells a name that the stub
// would write outside the folder it runs in: one that extraction refuses (a "..", a drive),
// for stub B one from the root, which extraction puts below its target but the stub not, and
// one that DOS would take for a device (the console, a printer, a serial line).
std::optional<std::string> program_name(const archive::HeaderRead& read,
                                        const archive::MemberHeader& header, bool keep_paths,
                                        bool& unsafe) {
    const auto part = member_output_part(read.stored_name, keep_paths);
    const std::string& name = read.stored_name;
    unsafe = !part || (keep_paths && (name.starts_with('\\') || name.starts_with('/'))) ||
             names_a_device(*part);
    // The stubs know level-0 headers, stored members and -lh1- alone.
    const int method = archive::method_index(header);
    if (unsafe || header.level != 0 ||
        (method != archive::METHOD_LH0 && method != archive::METHOD_LH1))
        return std::nullopt;
    // Stub A's header buffer holds a bare DOS name of 12 characters at most.
    if (!keep_paths && part->size() > STUB_A_NAME_LIMIT) return std::nullopt;
    // The header as the program holds it (stub A's without the directory part) must fit the
    // stub's buffer, name field and extension area included; a later writer's may not.
    const std::size_t cut = keep_paths ? 0 : name.size() - part->size();
    // Stub B makes its output path from the -e folder and the name in a buffer sized for the
    // names hako stores: a longer one stops the program ("Cabec. error") with every member
    // behind it unread, so it is left out here.
    const bool fits =
        keep_paths ? header.size() <= STUB_B_HEADER_LIMIT && name.size() <= archive::MAX_NAME_LENGTH
                   : header.size() - cut <= STUB_A_HEADER_LIMIT &&
                         header.name_length() - cut <= STUB_A_NAME_FIELD;
    if (!fits) return std::nullopt;
    return keep_paths ? read.stored_name : *part;
}

// Copies every selected member that the stubs can take into the temporary archive, under the
// name it has in the program, then the end mark; the others are named with their notice and
// left out. Returns the archive data's size, the end mark included.
std::uint32_t copy_members(archive::Stream& source, archive::Stream& temporary, bool keep_paths) {
    archive::MemberHeader header;
    while (auto read = archive::read_header(source, header)) {
        bool taken = false;
        if (driver::match_member(read->stored_name)) {
            driver::out(
                format_text("Extracting '%s' ", driver::visible(read->stored_name).c_str()));
            bool unsafe = false;
            const auto name = program_name(*read, header, keep_paths, unsafe);
            if (unsafe) {
                driver::out("(outside the folder) skipped.");
                settings.exit_status = 1;
            } else if (!name) {
                driver::out("(not supported) skipped.");
            } else {
                const std::size_t cut = read->stored_name.size() - name->size();
                if (cut != 0) strip_directory(header, cut);
                archive::write_header(temporary, header);
                checked.copy_crc_mode = false;
                archive::stored_copy(source, temporary, header.data_size);
                taken = true;
            }
            driver::out("\n");
        }
        if (!taken && !source.skip(header.data_size)) break;
    }
    open_streams.archive = nullptr;
    source.close();

    temporary.put_byte(0);
    temporary.flush();
    return static_cast<std::uint32_t>(temporary.tell().value_or(0));
}

// The program that S writes: its stub, its form and where it goes.
struct Program {
    bool stub_b = false;
    std::span<const std::uint8_t> stub;
    std::uint32_t data_size = 0;  // the archive data behind the stub (and stub B's text)
    std::uint32_t total = 0;      // stub and data
    bool exe = false;
    std::string file_name;  // the archive's stem and COM or EXE
    std::string output_path;
};

// Chooses the stub and the form for `data_size` bytes of archive data, and the program's name
// in the base directory. A stub A program that DOS could not hold is refused here, before
// anything is written.
Program plan_program(bool keep_paths, std::uint32_t data_size) {
    Program p;
    p.stub_b = keep_paths;
    p.stub = keep_paths ? std::span<const std::uint8_t>(sfx::stub_b_image())
                        : std::span<const std::uint8_t>(sfx::stub_a_image());
    p.data_size = data_size;
    p.total = data_size + static_cast<std::uint32_t>(p.stub.size());
    // Stub A needs the whole program and its work area in memory; DOS could not load a
    // larger one, or would load it over the memory the stub works in.
    if (!keep_paths && p.total > STUB_A_TOTAL_LIMIT) {
        const std::uint32_t needed = ((p.total + 256 + 15) / 16 + sfx::STUB_A_WORK_PARAGRAPHS) * 16;
        driver::err(format_text(
            "The program would need %u bytes of DOS memory, and DOS leaves a program %u at most: "
            "use -x for one that reads its members from its own file.\n",
            static_cast<unsigned>(needed), static_cast<unsigned>(DOS_FREE_PARAGRAPHS * 16)));
        driver::fatal_error(driver::ERR_NOTHING_TO_DO, settings.archive_path);
    }
    std::string stem = settings.archive_path;
    driver::NamePattern pattern = driver::make_name_pattern(stem);
    p.exe = keep_paths || p.total > COM_LIMIT;
    std::copy_n(p.exe ? "EXE" : "COM", 3, pattern.bytes.begin() + 8);
    p.file_name = driver::pattern_to_name(pattern);
    p.output_path = settings.base_dir + p.file_name;
    return p;
}

// Whether the program may be written: whatever stands under its name (a link too, even one to
// nothing) is replaced only after the question, which assume_yes does not answer. A read-only
// file is then access denied, as on DOS.
bool may_write(const Program& p) {
    const platform::Place place = platform::find_place(settings.base_dir, p.file_name);
    if (place.kind == platform::PlaceKind::missing) return true;
    driver::err(format_text("'%s' : %s", driver::visible(p.output_path).c_str(),
                            driver::MESSAGE_TABLE[driver::MSG_OVERWRITE_QUESTION].data()));
    if (driver::ask_yes_no() != 'Y') return false;
    if (place.kind == platform::PlaceKind::file && (place.attributes & platform::ATTR_READ_ONLY))
        driver::fatal_error(driver::ERR_ACCESS, p.output_path);
    return true;
}

// Writes the program from the temporary archive (open for reading at its start): the EXE
// header, the stub with its fields filled in, stub B's text, the archive data. It is made under
// a temporary name beside its place and takes its name once written and synced.
void write_program(const Program& p, archive::Stream& temporary) {
    checked.writing_name = p.output_path;
    std::string made_as;
    platform::OpenStatus status = platform::OpenStatus::ok;
    platform::File file = create_new_file(p.file_name, made_as, status);
    if (!file.is_open()) cannot_make(status, p.output_path);
    archive::Stream output(std::move(file));
    open_streams.member = &output.file();

    if (p.exe) {
        // Stub B's header declares only the stub: it reads the rest from its file.
        const std::uint32_t declared =
            32 + (p.stub_b ? static_cast<std::uint32_t>(p.stub.size()) : p.total);
        output.write(
            p.stub_b
                ? sfx_exe_header(declared, sfx::STUB_B_WORK_PARAGRAPHS, sfx::STUB_B_STACK_POINTER)
                : sfx_exe_header(declared, sfx::STUB_A_WORK_PARAGRAPHS, sfx::STUB_A_STACK_POINTER));
    }
    std::vector<std::uint8_t> image(p.stub.begin(), p.stub.end());
    if (p.stub_b) {
        std::copy_n(p.file_name.begin(), std::min(p.file_name.size(), sfx::STUB_B_NAME_LENGTH),
                    image.begin() + sfx::STUB_B_NAME_OFFSET);
    } else {
        put16(&image[sfx::STUB_A_PARAGRAPH_OFFSET], (p.total + 271) / 16);
    }
    output.write(image);
    if (p.stub_b) {
        const auto* text = reinterpret_cast<const std::uint8_t*>(settings.sfx_text.c_str());
        output.write(std::span(text, settings.sfx_text.size() + 1));
    }
    checked.copy_crc_mode = false;
    archive::stored_copy(temporary, output, p.data_size);
    output.flush();
    if (!output.file().sync()) driver::fatal_error(driver::ERR_WRITE, p.output_path);
    // The permissions of the file it replaces, or of a new one.
    output.file().set_attributes(platform::ATTR_ARCHIVE);
    settle_new_file(output.file(), made_as, p.file_name, p.output_path);
    driver::out(format_text("\nCreated : '%s'\n", driver::visible(p.output_path).c_str()));

    if (!output.close()) driver::fatal_error(driver::ERR_WRITE, p.output_path);
    open_streams.member = nullptr;
    open_streams.output_place.clear();
}

}  // namespace

std::array<std::uint8_t, 32> sfx_exe_header(std::uint32_t declared_size,
                                            std::uint16_t extra_paragraphs,
                                            std::uint16_t stack_pointer) {
    std::array<std::uint8_t, 32> header = sfx::SFX_EXE_HEADER;
    put16(&header[2], declared_size % 512);
    put16(&header[4], (declared_size + 511) / 512);
    put16(&header[10], extra_paragraphs);
    put16(&header[16], stack_pointer);
    return header;
}

void make_sfx() {
    const bool keep_paths = settings.keep_paths != 0;
    // Stub B reads the text into a buffer of its own; a longer one would be cut there.
    if (keep_paths && settings.sfx_text.size() > SFX_TEXT_LIMIT)
        driver::fatal_error(driver::ERR_PATH_TOO_LONG, settings.sfx_text);

    archive::Stream source = archive::open_archive_read();
    open_streams.archive = &source.file();
    // A self-extracting program is read as an archive, but never made into another one.
    if (seek_archive_data(source) != 0)
        driver::fatal_error(driver::ERR_ARCHIVE, settings.archive_path);
    driver::print_notice("Making Sfx from archive", settings.archive_path);

    const std::string temporary_path = settings.work_dir + std::string(driver::TEMP_FILE_NAME);
    checked.writing_name = temporary_path;
    archive::Stream temporary(create_work_file(temporary_path, open_streams.temporary_path));
    open_streams.temporary = &temporary.file();

    const std::uint32_t data_size = copy_members(source, temporary, keep_paths);
    if (data_size <= 1) {
        discard_temporary(temporary, temporary_path);
        return;
    }
    const Program program = plan_program(keep_paths, data_size);
    if (!may_write(program)) {
        discard_temporary(temporary, temporary_path);
        return;
    }
    if (!temporary.seek(0)) driver::fatal_error(driver::ERR_READ, temporary_path);
    checked.reading_name = temporary_path;
    write_program(program, temporary);
    discard_temporary(temporary, temporary_path);
}

}  // namespace hako::commands
