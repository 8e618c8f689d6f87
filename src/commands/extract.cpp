// extract.cpp -- one decode loop for E, T and P: member selection, output files, CRC verdicts.
#include "commands/extract.h"

#include "codec/lh1.h"
#include "codec/lz5.h"
#include "driver/errors.h"
#include "driver/names.h"
#include "driver/settings.h"
#include "platform/platform.h"

namespace hako::commands {

using driver::format_text;
using driver::open_streams;
using driver::settings;

namespace {

constexpr std::string_view EXTRACT_LABEL = "Extrayendo";
constexpr std::string_view TEST_LABEL = "Comprobando";
constexpr std::string_view EXTRACT_DONE = "Extraido";
constexpr std::string_view TEST_DONE = "Correcto";
constexpr const char* PRINT_HEADING = "===== %s =====\n";
constexpr const char* NO_CRC_NOTICE = "Fichero : '%s' : sin CRC, no se comprueba\n";
constexpr const char* OUTSIDE_NOTICE =
    "Fichero : '%s' : ruta fuera del directorio de destino, no se extrae\n";

bool is_plain_component(std::string_view component) {
    return !component.empty() && component != "." && component != ".." &&
           !driver::sjis_find(component, ':');
}

// Writes the text into the member stream of P.
void put_text(archive::Stream& stream, std::string_view text) {
    stream.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The existing file's stamp, read through the file itself (the search would match a long host
// name by its first 8.3 characters only).
platform::DosStamp existing_stamp(const std::string& path) {
    platform::File file = platform::File::open(path, platform::OpenMode::read);
    if (!file.is_open()) return {};
    return file.get_stamp().value_or(platform::DosStamp{});
}

// Restores one member from the archive stream into the member stream by its method.
void decode_member(int method, archive::Stream& archive, archive::Stream& member,
                   std::uint32_t packed_size, std::uint32_t original_size) {
    archive::checked.running_crc = 0;
    if (method == archive::METHOD_LH1 || method == archive::METHOD_LZ5) {
        archive::ArchiveInput in(archive, packed_size);
        archive::MemberOutput out(member);
        if (method == archive::METHOD_LH1) {
            codec::lh1_decode(in, out, original_size);
        } else {
            codec::lz5_decode(in, out, original_size);
        }
        return;
    }
    archive::checked.copy_crc_mode = true;
    archive::stored_copy(archive, member, original_size);
    archive::checked.copy_crc_mode = false;
}

}  // namespace

std::optional<std::string> member_output_part(std::string_view stored_name, bool keep_paths) {
    std::string name(stored_name);
    // The host splits a path at '/' as well; one spelling keeps directory making and the check
    // in step with what the host will do. No Shift-JIS second byte is a '/'.
    driver::to_backslashes(name);
    std::string part;
    if (keep_paths) {
        part = name.starts_with('\\') ? name.substr(1) : name;
    } else {
        part = name.substr(driver::name_part_start(name));
    }
    std::string_view rest = part;
    for (;;) {
        const auto separator = driver::sjis_find(rest, '\\');
        if (!is_plain_component(rest.substr(0, separator.value_or(rest.size()))))
            return std::nullopt;
        if (!separator) break;
        rest.remove_prefix(*separator + 1);
    }
    return part;
}

OutputDecision prepare_output(const std::string& path, const archive::MemberHeader& header) {
    std::size_t start = 0;
    if (path.size() >= 2 && path[1] == ':' &&
        !driver::is_lead_byte(static_cast<std::uint8_t>(path[0])))
        start = 2;
    if (start < path.size() && path[start] == '\\') ++start;

    bool yes = settings.assume_yes != 0;
    for (;;) {
        const auto found = driver::sjis_find(std::string_view(path).substr(start), '\\');
        if (!found) break;
        start += *found;
        const std::string directory = path.substr(0, start);
        ++start;
        const std::uint16_t attributes = driver::get_attributes(directory);
        if (attributes & platform::ATTR_MISSING) {
            if (!yes) {
                driver::err(format_text("'%s' : %s", path.c_str(),
                                        driver::MESSAGE_TABLE[driver::MSG_MKDIR_QUESTION].data()));
                if (driver::ask_yes_no() == 'N') return OutputDecision::skip;
                // The answer stands for the deeper directories of the same path.
                yes = true;
            }
            if (!platform::make_directory(directory))
                driver::fatal_error(driver::ERR_DIRECTORY, directory);
        } else if (!(attributes & platform::ATTR_DIRECTORY)) {
            driver::fatal_error(driver::ERR_DIRECTORY, directory);
        }
    }

    const std::uint16_t attributes = driver::get_attributes(path);
    if (attributes & platform::ATTR_MISSING) return OutputDecision::create;
    if ((attributes & platform::ATTR_READ_ONLY) && attributes != header.attribute_word()) {
        driver::err(format_text("'%s' %s\n", path.c_str(),
                                driver::MESSAGE_TABLE[driver::ERR_ACCESS].data()));
        return OutputDecision::skip;
    }
    yes = true;
    if (!settings.ignore_dates && existing_stamp(path).value() >= header.stamp()) {
        driver::out(format_text("Trabajo : '%s' : Fichero existente       \n", path.c_str()));
        yes = false;
    }
    if (yes && !settings.assume_yes) {
        driver::err(format_text("'%s' : %s", path.c_str(),
                                driver::MESSAGE_TABLE[driver::MSG_OVERWRITE_QUESTION].data()));
        yes = driver::ask_yes_no() == 'Y';
    }
    if (!yes) return OutputDecision::skip;
    driver::set_attributes(path, platform::ATTR_ARCHIVE);
    return OutputDecision::create;
}

std::uint32_t extract_archive(archive::Stream* printed) {
    archive::Stream archive = archive::open_archive_read();
    open_streams.archive = &archive.file();
    driver::print_notice("Descomprime ", settings.archive_path);
    const char command = settings.command;
    if (command == 'P' && settings.viewer_mode == 1)
        put_text(*printed, format_text("Descomprime  '%s'\n", settings.archive_path.c_str()));

    std::uint32_t count = 0;
    archive::MemberHeader header;
    while (const auto read = archive::read_header(archive, header)) {
        if (!driver::match_member(read->stored_name)) {
            if (!archive.skip(header.packed_size())) break;
            continue;
        }

        std::string output_path;
        if (command == 'E') {
            const auto part = member_output_part(read->stored_name, settings.keep_paths != 0);
            if (!part) {
                driver::out(format_text(OUTSIDE_NOTICE, read->stored_name.c_str()));
                settings.exit_status = 1;
                if (!archive.skip(header.packed_size())) break;
                continue;
            }
            output_path = settings.base_dir + *part;
            if (prepare_output(output_path, header) == OutputDecision::skip) {
                if (!archive.skip(header.packed_size())) break;
                continue;
            }
        }
        const std::string& shown_name = command == 'E' ? output_path : read->stored_name;

        const int method = archive::method_index(header);
        if (method < 0) {
            driver::out(format_text("Fichero : '%s' \n", shown_name.c_str()) +
                        std::string(73, ' '));
            if (!archive.skip(header.packed_size())) break;
            continue;
        }
        if (command == 'T' && !header.has_crc()) {
            driver::out(format_text(NO_CRC_NOTICE, read->stored_name.c_str()));
            if (!archive.skip(header.packed_size())) break;
            continue;
        }
        ++count;
        // The decoders may read a little beyond the data: the next member is found by the size.
        const std::uint64_t next_member = read->data_start + header.packed_size();

        archive::Stream own_output;
        archive::Stream* member = printed;
        std::string_view label = EXTRACT_LABEL;
        std::string_view done = EXTRACT_DONE;
        if (command == 'E') {
            driver::out(output_path + " ");
            archive::checked.writing_name = output_path;
            own_output = archive::Stream(driver::open_or_fail(
                output_path, platform::OpenMode::create_write, driver::ERR_CREATE));
            member = &own_output;
            open_streams.member = &own_output.file();
            open_streams.output_path = output_path;
        } else if (command == 'T') {
            driver::out(read->stored_name + " ");
            archive::checked.writing_name.clear();
            own_output = archive::Stream(driver::open_or_fail(
                platform::NULL_DEVICE, platform::OpenMode::create_write, driver::ERR_CREATE));
            member = &own_output;
            open_streams.member = &own_output.file();
            label = TEST_LABEL;
            done = TEST_DONE;
        } else {
            if (settings.viewer_mode != 2)
                put_text(*member, format_text(PRINT_HEADING, read->stored_name.c_str()));
            if (settings.viewer_mode != 0) driver::out(read->stored_name + " ");
            member->flush();
        }

        if (member->is_console()) {
            settings.quiet_progress = 1;
            member->set_unbuffered(true);
        }
        archive::progress_start(header.original_size(), label);
        decode_member(method, archive, *member, header.packed_size(), header.original_size());
        member->flush();

        if (command == 'E') {
            own_output.file().set_stamp({header.time(), header.date()});
            const bool closed = own_output.close();
            if (!closed) driver::fatal_error(driver::ERR_WRITE, output_path);
            open_streams.member = nullptr;
            // The file is whole now: a later failure must not delete it.
            open_streams.output_path.clear();
            driver::set_attributes(output_path, header.attribute_word());
        } else if (command == 'T') {
            own_output.close();
            open_streams.member = nullptr;
        } else if (settings.viewer_mode != 2) {
            put_text(*member, "\n");
            // Results go to standard output too; the member's bytes must be out before them.
            member->flush();
        }

        if (!settings.quiet_progress) driver::err("\r");
        if (header.has_crc() && header.crc() != archive::checked.running_crc) {
            settings.exit_status = 1;
            driver::out("CRC err\n");
        } else if (!(command == 'P' && settings.viewer_mode == 0)) {
            driver::out(std::string(done) + "\n");
        }
        if (!archive.seek(next_member)) break;
    }

    open_streams.archive = nullptr;
    archive.close();
    return count;
}

}  // namespace hako::commands
