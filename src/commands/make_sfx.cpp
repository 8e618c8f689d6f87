// make_sfx.cpp -- the S command: stub, filled-in fields and the members the stubs can decode.
#include "commands/make_sfx.h"

#include <algorithm>
#include <string>
#include <vector>

#include "archive/member_header.h"
#include "archive/streams.h"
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
    header.bytes[21] = static_cast<std::uint8_t>(n - name_start);
    header.bytes[0] = static_cast<std::uint8_t>(header.size() - name_start);
    header.bytes[1] = archive::header_checksum(header);
}

}  // namespace

std::array<std::uint8_t, 32> sfx_exe_header(std::uint32_t declared_size,
                                            std::uint16_t extra_paragraphs) {
    std::array<std::uint8_t, 32> header = sfx::SFX_EXE_HEADER;
    put16(&header[2], declared_size % 512);
    put16(&header[4], (declared_size + 511) / 512);
    put16(&header[10], extra_paragraphs);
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

    archive::MemberHeader header;
    while (auto read = archive::read_header(source, header)) {
        bool taken = false;
        if (driver::match_member(read->stored_name)) {
            driver::out(
                format_text("Extracting '%s' ", driver::visible(read->stored_name).c_str()));
            const std::size_t name_start =
                keep_paths ? 0 : driver::name_part_start(read->stored_name);
            const std::size_t bare_length = read->stored_name.size() - name_start;
            // Stub A's header buffer holds a bare DOS name of 12 characters at most.
            if (archive::method_index(header) < archive::METHOD_LH0 ||
                (!keep_paths && bare_length > STUB_A_NAME_LIMIT)) {
                driver::out("(not supported) skipped.");
            } else {
                // The bare name, as extraction without directories takes it: a drive prefix goes
                // too, so that the stub never writes outside its current directory.
                if (name_start != 0) strip_directory(header, name_start);
                archive::write_header(temporary, header);
                checked.copy_crc_mode = false;
                archive::stored_copy(source, temporary, header.packed_size());
                taken = true;
            }
            driver::out("\n");
        }
        if (!taken && !source.skip(header.packed_size())) break;
    }
    open_streams.archive = nullptr;
    source.close();

    temporary.put_byte(0);
    temporary.flush();
    const auto data_size = static_cast<std::uint32_t>(temporary.tell().value_or(0));
    if (data_size <= 1) {
        discard_temporary(temporary, temporary_path);
        return;
    }

    const std::span<const std::uint8_t> stub =
        keep_paths ? std::span<const std::uint8_t>(sfx::stub_b_image())
                   : std::span<const std::uint8_t>(sfx::stub_a_image());
    const std::uint32_t total = data_size + static_cast<std::uint32_t>(stub.size());
    // Stub A needs the whole program and its work area in memory; DOS could not load a
    // larger one, or would load it over the memory the stub works in.
    if (!keep_paths && total > STUB_A_TOTAL_LIMIT) {
        const std::uint32_t needed = ((total + 256 + 15) / 16 + sfx::STUB_A_WORK_PARAGRAPHS) * 16;
        driver::err(format_text(
            "The program would need %u bytes of DOS memory, and DOS leaves a program %u at most: "
            "use -x for one that reads its members from its own file.\n",
            static_cast<unsigned>(needed), static_cast<unsigned>(DOS_FREE_PARAGRAPHS * 16)));
        driver::fatal_error(driver::ERR_NOTHING_TO_DO, settings.archive_path);
    }
    if (!temporary.seek(0)) driver::fatal_error(driver::ERR_READ, temporary_path);
    checked.reading_name = temporary_path;

    std::string stem = settings.archive_path;
    driver::NamePattern pattern = driver::make_name_pattern(stem);
    const bool exe = keep_paths || total > COM_LIMIT;
    std::copy_n(exe ? "EXE" : "COM", 3, pattern.bytes.begin() + 8);
    const std::string file_name = driver::pattern_to_name(pattern);
    const std::string output_path = settings.base_dir + file_name;

    if (!(driver::get_attributes(output_path) & platform::ATTR_MISSING)) {
        driver::err(format_text("'%s' : %s", driver::visible(output_path).c_str(),
                                driver::MESSAGE_TABLE[driver::MSG_OVERWRITE_QUESTION].data()));
        if (driver::ask_yes_no() == 'N') {
            discard_temporary(temporary, temporary_path);
            return;
        }
    }

    checked.writing_name = output_path;
    archive::Stream output(
        driver::open_or_fail(output_path, platform::OpenMode::create_write, driver::ERR_CREATE));
    open_streams.member = &output.file();
    open_streams.output_path = output_path;

    if (exe) {
        const std::uint32_t declared =
            32 + (keep_paths ? static_cast<std::uint32_t>(stub.size()) : total);
        output.write(sfx_exe_header(
            declared, keep_paths ? sfx::STUB_B_WORK_PARAGRAPHS : sfx::STUB_A_WORK_PARAGRAPHS));
    }
    std::vector<std::uint8_t> image(stub.begin(), stub.end());
    if (keep_paths) {
        std::copy_n(file_name.begin(), std::min(file_name.size(), sfx::STUB_B_NAME_LENGTH),
                    image.begin() + sfx::STUB_B_NAME_OFFSET);
    } else {
        put16(&image[sfx::STUB_A_PARAGRAPH_OFFSET],
              (data_size + static_cast<std::uint32_t>(stub.size()) + 271) / 16);
    }
    output.write(image);
    if (keep_paths) {
        const auto* text = reinterpret_cast<const std::uint8_t*>(settings.sfx_text.c_str());
        output.write(std::span(text, settings.sfx_text.size() + 1));
    }
    checked.copy_crc_mode = false;
    archive::stored_copy(temporary, output, data_size);
    driver::out(format_text("\nCreated : '%s'\n", driver::visible(output_path).c_str()));

    const bool closed = output.close();
    if (!closed) driver::fatal_error(driver::ERR_WRITE, output_path);
    open_streams.member = nullptr;
    open_streams.output_path.clear();
    discard_temporary(temporary, temporary_path);
}

}  // namespace hako::commands
