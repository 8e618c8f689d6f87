// extract.cpp -- one decode loop for E, T and P: member selection, output files, CRC verdicts.
#include "commands/extract.h"

#include <algorithm>
#include <array>
#include <utility>

#include "commands/archive_end.h"
#include "commands/decode_method.h"
#include "commands/decode_pool.h"
#include "commands/place_files.h"
#include "commands/sfx_archive.h"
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
constexpr const char* NOT_A_FILE_NOTICE =
    "Fichero : '%s' : no es un fichero ni un directorio, no se extrae\n";
constexpr const char* ARCHIVE_ITSELF_NOTICE =
    "Fichero : '%s' : es el archivo que se esta leyendo, no se extrae\n";
constexpr std::string_view STAMP_WARNING = "No se ha podido poner la fecha del fichero";
constexpr std::string_view ATTRIBUTES_WARNING = "No se han podido poner los atributos del fichero";
constexpr const char* FIXED_NAME_NOTICE =
    "Fichero : '%s' : nombre de un fichero de trabajo de hako, no se extrae\n";

// The names of hako's own work files: a member extracted under one would be taken for a leftover
// of an interrupted run, and removed, by the next command in its folder.
constexpr std::array<std::string_view, 7> FIXED_NAMES = {
    driver::TEMP_FILE_NAME, driver::BACKUP_FILE_NAME, VIEWER_FILE_NAME, NEW_FILE_NAMES[0],
    NEW_FILE_NAMES[1],      NEW_FILE_NAMES[2],        NEW_FILE_NAMES[3]};
static_assert(NEW_FILE_NAMES.size() == 4);

bool is_fixed_name(std::string_view part) {
    std::string name(part.substr(driver::name_part_start(part)));
    driver::sjis_upper(name);
    return std::find(FIXED_NAMES.begin(), FIXED_NAMES.end(), name) != FIXED_NAMES.end();
}
constexpr const char* UNSUPPORTED_NOTICE = "Fichero : '%s' : metodo %s no soportado\n";
constexpr const char* LINK_NOTICE = "Fichero : '%s' : enlace simbolico, no se extrae\n";
constexpr const char* DIRECTORY_DATA_NOTICE =
    "Fichero : '%s' : entrada de directorio con datos, no se extrae\n";
// The type bits of a Unix mode, and those of a symbolic link.
constexpr std::uint16_t UNIX_TYPE = 0170000;
constexpr std::uint16_t UNIX_LINK = 0120000;
constexpr std::uint16_t UNIX_DIRECTORY = 0040000;

bool is_plain_component(std::string_view component) {
    return !component.empty() && component != "." && component != ".." &&
           !driver::sjis_find(component, ':') && component.find('\0') == std::string_view::npos;
}

// Writes the text into the member stream of P.
void put_text(archive::Stream& stream, std::string_view text) {
    stream.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// One selected member on its way through the command.
struct Member {
    const archive::HeaderRead& read;
    const archive::MemberHeader& header;
    int method = -1;
    std::string part;                  // E: its place below the base directory
    std::string output_path;           // E: the base directory and the place, as the lines show it
    platform::Place place;             // E: what stood at the place when it was looked at
    DecodedMember* decoded = nullptr;  // E: what the pool restored of it
    platform::File placed;             // E: the pool's file of it, named at its place

    const std::string& shown_name() const {
        return settings.command == 'E' ? output_path : read.stored_name;
    }
};

// The member stream of one member and the words of its progress line and result.
struct Output {
    archive::Stream own;  // E and T; P writes into the stream that print_archive opened
    archive::Stream* stream = nullptr;
    std::string temporary;  // E: where the file is made until it is whole
    std::string_view label = EXTRACT_LABEL;
    std::string_view done = EXTRACT_DONE;
};

// A skipped member that the user must hear about.
void warn(const char* notice, const std::string& name, const char* detail = "") {
    driver::out(format_text(notice, driver::visible(name).c_str(), detail));
    settings.exit_status = 1;
}

// Whether hako restores members of the method (its index in archive::METHODS).
bool is_readable_method(int method) {
    return method == archive::METHOD_LH0 || method == archive::METHOD_LZ4 ||
           is_coded_method(method);
}

// A directory entry: with E and keep_paths its directory is made inside the target, under the
// rules of every member's directories; otherwise nothing is done. It never counts as a member.
void take_directory_entry(const Member& member) {
    const archive::MemberHeader& header = member.header;
    const std::string& name = member.read.stored_name;
    if (header.data_size != 0 || header.original_size != 0) {
        warn(DIRECTORY_DATA_NOTICE, name);
        return;
    }
    if (settings.command != 'E') return;
    // Unix writers keep a symbolic link as a directory entry named "link|target".
    if (header.unix_mode && (*header.unix_mode & UNIX_TYPE) == UNIX_LINK) {
        warn(LINK_NOTICE, name);
        return;
    }
    if (!settings.keep_paths) return;
    const auto part = member_output_part(name, true);
    if (!part || prepare_directories(*part + "\\") == OutputDecision::outside)
        warn(OUTSIDE_NOTICE, name);
}

// E: where the member would go, and whether its name allows it there; a name that does not is
// told. Nothing is made or asked.
bool name_member(Member& member) {
    const auto part = member_output_part(member.read.stored_name, settings.keep_paths != 0);
    if (!part) {
        warn(OUTSIDE_NOTICE, member.read.stored_name);
        return false;
    }
    member.part = *part;
    member.output_path = settings.base_dir + member.part;
    if (is_fixed_name(member.part)) {
        warn(FIXED_NAME_NOTICE, member.output_path);
        return false;
    }
    return true;
}

// E: gives the file that the pool wrote of the member its place if nothing stands there (what
// stands there is the ordinary way's to look at and ask about). From then on a failure or a
// break removes it, as one before its making would leave nothing: until its line is out.
bool place_written_file(Member& member) {
    platform::File& written = member.decoded->written;
    if (!written.is_open() ||
        !written.take_free_place(settings.base_dir, NEW_FILE_NAMES[0], member.part))
        return false;
    open_streams.output_place = member.part;
    member.placed = std::move(written);
    return true;
}

// E: whether the member may go to its place; its directories are made and the notices and
// questions are given. A break while the pool's result is awaited comes before the member's
// line, as one at its file's making would.
bool place_member(Member& member, const std::optional<platform::FileId>& archive_id,
                  std::size_t index, DecodingPool* pool) {
    OutputDecision decision = prepare_directories(member.part);
    if (decision == OutputDecision::create) {
        if (pool) member.decoded = pool->take(index, member.read.data_start, member.header);
        if (member.decoded && place_written_file(member)) {
            pool->count_file_used();
            return true;
        }
        decision = decide_on_place(member.part, member.header, archive_id, &member.place);
    }
    switch (decision) {
        case OutputDecision::create:
            return true;
        case OutputDecision::skip:
            return false;
        case OutputDecision::outside:
            warn(OUTSIDE_NOTICE, member.read.stored_name);
            return false;
        case OutputDecision::not_a_file:
            warn(NOT_A_FILE_NOTICE, member.output_path);
            return false;
        case OutputDecision::the_archive:
            warn(ARCHIVE_ITSELF_NOTICE, member.output_path);
            return false;
    }
    return false;
}

// Whether the member is restored at all: its place (E), a method that hako reads, and for T a
// CRC to check.
bool select_member(Member& member, const std::optional<platform::FileId>& archive_id,
                   std::size_t index, DecodingPool* pool) {
    member.method = archive::method_index(member.header);
    if (member.method == archive::METHOD_LHD) {
        take_directory_entry(member);
        return false;
    }
    if (settings.command == 'E' && !name_member(member)) return false;
    if (!is_readable_method(member.method)) {
        // Told before its place is looked at, as the member is not restored: no directory is
        // made and no question asked for it. Its data are passed over by their size.
        warn(UNSUPPORTED_NOTICE, member.shown_name(),
             driver::visible(member.header.method()).c_str());
        return false;
    }
    if (settings.command == 'E' && !place_member(member, archive_id, index, pool)) return false;
    if (settings.command == 'T' && !member.header.has_crc) {
        driver::out(format_text(NO_CRC_NOTICE, driver::visible(member.read.stored_name).c_str()));
        return false;
    }
    return true;
}

// Names the member and opens its member stream: the file for E, the null device for T, the
// printed stream for P. `shared` is P's printed stream, or T's stream on the null device.
void open_member_output(const Member& member, Output& output, archive::Stream* shared) {
    const std::string& name = member.read.stored_name;
    if (settings.command == 'E') {
        // Made before the member's line: a leftover's notice goes on a line of its own. From its
        // making a failure removes the file, also when its buffer cannot be had.
        platform::OpenStatus status = platform::OpenStatus::ok;
        platform::File file = create_new_file(member.part, output.temporary, status, &member.place);
        driver::out(driver::visible(member.output_path) + " ");
        if (!file.is_open()) cannot_make(status, member.output_path);
        archive::checked.writing_name = member.output_path;
        output.own = archive::Stream(std::move(file));
        output.stream = &output.own;
        open_streams.member = &output.own.file();
    } else if (settings.command == 'T') {
        driver::out(driver::visible(name) + " ");
        archive::checked.writing_name.clear();
        // Opened for the first member tested and kept for the rest: its buffer and opening for
        // each member were a tenth of the main thread's work on many small ones.
        if (!shared->is_open())
            *shared = archive::Stream(driver::open_or_fail(
                platform::NULL_DEVICE, platform::OpenMode::create_write, driver::ERR_CREATE));
        output.stream = shared;
        open_streams.member = &shared->file();
        output.label = TEST_LABEL;
        output.done = TEST_DONE;
    } else {
        output.stream = shared;
        if (settings.viewer_mode != 2)
            put_text(*shared, format_text(PRINT_HEADING, driver::visible(name).c_str()));
        if (settings.viewer_mode != 0) driver::out(driver::visible(name) + " ");
        shared->flush();
    }
    if (output.stream->is_console()) {
        settings.quiet_progress = 1;
        output.stream->set_unbuffered(true);
    }
}

// Hands what the pool restored of a member to the member stream, in the runs a decoder hands
// over, with the CRC it took.
codec::DecodeResult put_decoded(const DecodedMember& decoded, archive::Stream& out) {
    archive::MemberOutput sink(out, true);
    if (decoded.restored) {
        const std::span<const std::uint8_t> restored(decoded.restored.get(), decoded.restored_size);
        for (std::size_t at = 0; at < restored.size(); at += DECODED_RUN)
            sink.write(restored.subspan(at, std::min(DECODED_RUN, restored.size() - at)));
    } else {
        sink.pass_over(decoded.restored_size);
    }
    sink.finish();
    archive::checked.running_crc = decoded.crc;
    return decoded.result;
}

// Restores the member from the archive stream into the member stream by its method, or hands
// on what the pool restored of it. T and P take that only here, where one processor would
// decode it: a break while it is awaited comes after the member's line, as then.
codec::DecodeResult decode_member(const Member& member, std::size_t index, archive::Stream& archive,
                                  archive::Stream& out, DecodingPool* pool) {
    const std::uint32_t original_size = member.header.original_size;
    archive::checked.running_crc = 0;
    if (const DecodedMember* const decoded =
            settings.command == 'E' ? member.decoded
            : pool                  ? pool->take(index, member.read.data_start, member.header)
                                    : nullptr)
        return put_decoded(*decoded, out);
    if (is_coded_method(member.method)) {
        archive::ArchiveInput in(archive);
        archive::MemberOutput sink(out);
        return decode_method(member.method, in, sink, original_size, member.header.data_size);
    }
    // A stored member's bytes are its packed ones: no more of them are copied, and a member that
    // claims more is damaged, as a coded one whose data run out. Copying on would take the
    // members behind it for its own, and the walk would go on from where the copy stopped.
    const std::uint32_t packed_size = member.header.data_size;
    archive::checked.copy_crc_mode = true;
    archive::stored_copy(archive, out, std::min(original_size, packed_size));
    archive::checked.copy_crc_mode = false;
    return original_size > packed_size ? codec::DecodeResult::damaged
                                       : codec::DecodeResult::complete;
}

// What of a restored file's time and attributes the host refused to set.
struct Unsettled {
    bool stamp = false;
    bool attributes = false;
};

// Flushes the member stream and ends the member's output. E gives a whole file the member's
// time (the best it carries) and attributes, set on the open file, and then its name, and tells
// which the host refused; what was written of a damaged member is removed, and what stood under
// its name stays.
Unsettled close_and_stamp(const Member& member, Output& output, bool damaged) {
    Unsettled unsettled;
    output.stream->flush();
    if (settings.command == 'E') {
        platform::File& file = output.own.file();
        if (damaged) {
            remove_new_file(file, output.temporary);
        } else {
            const auto moment = member.header.best_moment();
            unsettled.stamp =
                !(moment ? file.set_time(moment->seconds, moment->nanoseconds)
                         : file.set_stamp({member.header.time(), member.header.date()}));
            unsettled.attributes = !file.set_attributes(restored_attributes(member.header));
            settle_new_file(file, output.temporary, member.part, member.output_path);
        }
        const bool closed = output.own.close();
        open_streams.member = nullptr;
        if (!damaged && !closed) driver::fatal_error(driver::ERR_WRITE, member.output_path);
        // The file is whole, or gone: a later failure must not remove it.
        open_streams.output_place.clear();
    } else if (settings.command == 'T') {
        open_streams.member = nullptr;
    } else if (settings.viewer_mode != 2) {
        put_text(*output.stream, "\n");
        // Results go to standard output too; the member's bytes must be out before them.
        output.stream->flush();
    }
    return unsettled;
}

// Not worth stopping for, but not to be passed over either: the file is whole, yet dated now or
// writable where the member was not.
void warn_unsettled(const Member& member, Unsettled unsettled) {
    for (const auto& [refused, text] :
         {std::pair{unsettled.stamp, STAMP_WARNING}, {unsettled.attributes, ATTRIBUTES_WARNING}}) {
        if (!refused) continue;
        driver::err("Aviso : " + std::string(text) + " : '" + driver::visible(member.output_path) +
                    "'\n");
        settings.exit_status = 1;
    }
}

// The member's result line: "CRC err" for a mismatch or a damaged member, else the done word.
void report_result(const Member& member, const Output& output, bool damaged) {
    if (!settings.quiet_progress) driver::err("\r");
    const archive::MemberHeader& header = member.header;
    if (damaged || (header.has_crc && header.crc != archive::checked.running_crc)) {
        settings.exit_status = 1;
        driver::out("CRC err\n");
    } else if (!(settings.command == 'P' && settings.viewer_mode == 0)) {
        driver::out(std::string(output.done) + "\n");
    }
}

// E: the member whose file the pool wrote and place_member placed, through the steps of one
// restored here: its line, its progress as its bytes would be written, its result. Its time and
// attributes were set before it had a name.
void report_placed_member(Member& member) {
    driver::out(driver::visible(member.output_path) + " ");
    archive::progress_start(member.header.original_size, EXTRACT_LABEL);
    archive::progress_over(member.decoded->restored_size);
    archive::checked.running_crc = member.decoded->crc;
    if (!member.placed.close()) driver::fatal_error(driver::ERR_WRITE, member.output_path);
    // The file is whole: a later failure must not remove it.
    open_streams.output_place.clear();
    // Only a member restored whole is written by the pool.
    report_result(member, Output{}, false);
}

// Runs one selected member, of header `index`, through its steps.
void restore_member(Member& member, std::size_t index, archive::Stream& archive,
                    archive::Stream* shared, DecodingPool* pool) {
    if (member.placed.is_open()) {
        report_placed_member(member);
        return;
    }
    Output output;
    open_member_output(member, output, shared);
    archive::progress_start(member.header.original_size, output.label);
    const codec::DecodeResult result = decode_member(member, index, archive, *output.stream, pool);
    if (result == codec::DecodeResult::no_memory) driver::fatal_error(driver::ERR_MEMORY);
    const bool damaged = result == codec::DecodeResult::damaged;
    const Unsettled unsettled = close_and_stamp(member, output, damaged);
    report_result(member, output, damaged);
    warn_unsettled(member, unsettled);
}

// The host could not look at `below` or a directory on its way: error 23 naming the directory
// that failed (the base directory for none of `below`), or, for the member's own place
// (`is_member`, all of `below` failed), error 12 naming it; with the host's reason.
[[noreturn]] void place_failed(const platform::Place& place, std::string_view below,
                               bool is_member) {
    const std::string& base = settings.base_dir;
    if (is_member && place.failed_length >= below.size())
        driver::fatal_error(driver::ERR_CREATE, base + std::string(below), place.reason);
    std::string directory = base + std::string(below.substr(0, place.failed_length));
    if (place.failed_length == 0 && !directory.empty()) directory.pop_back();
    driver::fatal_error(driver::ERR_DIRECTORY, directory.empty() ? "." : directory, place.reason);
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

std::uint16_t restored_attributes(const archive::MemberHeader& header) {
    if (header.has_dos_attribute || !header.unix_mode) return header.attribute_word();
    const std::uint16_t kind = (*header.unix_mode & UNIX_TYPE) == UNIX_DIRECTORY
                                   ? platform::ATTR_DIRECTORY
                                   : platform::ATTR_ARCHIVE;
    return (*header.unix_mode & 0200) != 0 ? kind : kind | platform::ATTR_READ_ONLY;
}

OutputDecision decide_on_place(const std::string& part, const archive::MemberHeader& header,
                               const std::optional<platform::FileId>& archive_id,
                               platform::Place* found) {
    const std::string& base = settings.base_dir;
    const std::string path = base + part;

    // What stands at the place itself counts as itself: a link's own time and attributes.
    const platform::Place place = platform::find_place(base, part);
    if (found != nullptr) *found = place;
    if (place.kind == platform::PlaceKind::missing) return OutputDecision::create;
    if (place.kind == platform::PlaceKind::failed) place_failed(place, part, true);
    if (place.kind == platform::PlaceKind::other) return OutputDecision::not_a_file;
    if (place.kind == platform::PlaceKind::file && archive_id && place.id == *archive_id)
        return OutputDecision::the_archive;
    if ((place.attributes & platform::ATTR_READ_ONLY) &&
        place.attributes != restored_attributes(header)) {
        driver::err(format_text("'%s' %s\n", driver::visible(path).c_str(),
                                driver::MESSAGE_TABLE[driver::ERR_ACCESS].data()));
        return OutputDecision::skip;
    }
    bool yes = true;
    if (!settings.ignore_dates && place.stamp.value() >= header.stamp()) {
        driver::out(format_text("Trabajo : '%s' : Fichero existente       \n",
                                driver::visible(path).c_str()));
        yes = false;
    }
    if (yes && !settings.assume_yes) {
        driver::err(format_text("'%s' : %s", driver::visible(path).c_str(),
                                driver::MESSAGE_TABLE[driver::MSG_OVERWRITE_QUESTION].data()));
        yes = driver::ask_yes_no() == 'Y';
    }
    // The read-only attribute is lifted when the file is opened, through the file itself.
    return yes ? OutputDecision::create : OutputDecision::skip;
}

OutputDecision prepare_directories(const std::string& part) {
    const std::string& base = settings.base_dir;
    const std::string path = base + part;
    bool yes = settings.assume_yes != 0;
    // One question covers every missing directory of the path, the base's and the member's.
    const auto may_make = [&] {
        if (yes) return true;
        driver::err(format_text("'%s' : %s", driver::visible(path).c_str(),
                                driver::MESSAGE_TABLE[driver::MSG_MKDIR_QUESTION].data()));
        yes = driver::ask_yes_no() == 'Y';
        return yes;
    };

    // The base directory is the user's own: made as typed, links followed.
    std::size_t start = 0;
    if (base.size() >= 2 && base[1] == ':' &&
        !driver::is_lead_byte(static_cast<std::uint8_t>(base[0])))
        start = 2;
    if (start < base.size() && base[start] == '\\') ++start;
    // Where the base's last directory is one, so is every directory on its way: one look for
    // each member does.
    if (const auto last = driver::sjis_find_last(std::string_view(base).substr(start), '\\')) {
        const std::uint16_t attributes = driver::get_attributes(base.substr(0, start + *last));
        if (!(attributes & platform::ATTR_MISSING) && (attributes & platform::ATTR_DIRECTORY))
            start = base.size();
    }
    while (const auto found = driver::sjis_find(std::string_view(base).substr(start), '\\')) {
        start += *found;
        const std::string directory = base.substr(0, start++);
        const std::uint16_t attributes = driver::get_attributes(directory);
        if (attributes & platform::ATTR_MISSING) {
            if (!may_make()) return OutputDecision::skip;
            std::string reason;
            if (!platform::make_directory(directory, &reason))
                driver::fatal_error(driver::ERR_DIRECTORY, directory, reason);
        } else if (!(attributes & platform::ATTR_DIRECTORY)) {
            driver::fatal_error(driver::ERR_DIRECTORY, directory);
        }
    }

    // Below it nothing is followed: a link on the way would lead the member elsewhere.
    start = 0;
    while (const auto found = driver::sjis_find(std::string_view(part).substr(start), '\\')) {
        start += *found;
        const std::string directory = part.substr(0, start++);
        // Entered for an earlier member, it is used through its descriptor: a link that took its
        // name since is never passed, so there is nothing to look at.
        if (platform::is_entered_directory(base, directory)) continue;
        const platform::Place on_way = platform::find_place(base, directory);
        switch (on_way.kind) {
            case platform::PlaceKind::directory:
                break;
            case platform::PlaceKind::missing: {
                if (!may_make()) return OutputDecision::skip;
                std::string reason;
                if (!platform::make_place_directory(base, directory, &reason))
                    driver::fatal_error(driver::ERR_DIRECTORY, base + directory, reason);
                break;
            }
            case platform::PlaceKind::link:
                return OutputDecision::outside;
            case platform::PlaceKind::file:
            case platform::PlaceKind::other:
                driver::fatal_error(driver::ERR_DIRECTORY, base + directory);
            case platform::PlaceKind::failed:
                place_failed(on_way, directory, false);
        }
    }
    return OutputDecision::create;
}

std::uint32_t extract_archive(archive::Stream* printed) {
    archive::Stream archive = archive::open_archive_read();
    open_streams.archive = &archive.file();
    seek_archive_data(archive);
    // A member of the same name would empty the archive being read.
    const std::optional<platform::FileId> archive_id = archive.file().id();
    driver::print_notice("Descomprime ", settings.archive_path);
    if (settings.command == 'P' && settings.viewer_mode == 1)
        put_text(*printed, format_text("Descomprime  '%s'\n",
                                       driver::visible(settings.archive_path).c_str()));

    std::uint32_t count = 0;
    archive::MemberHeader header;
    std::uint64_t next_header = 0;
    archive::Stream tested;  // T's member stream, on the null device
    archive::Stream* const shared = settings.command == 'T' ? &tested : printed;
    // Members are decoded by the pool, from the first header on; not for the console, which
    // takes a member's bytes one at a time.
    const bool pool_wanted = settings.command != 'P' || !printed->is_console();
    // E: the workers write the restored files into the target folder, unnamed until their turn.
    std::optional<platform::UnnamedFolder> folder;
    if (pool_wanted && settings.command == 'E') folder.emplace(settings.base_dir);
    std::optional<DecodingPool> pool;
    for (std::size_t index = 0;; ++index) {
        const auto read = archive::read_header(archive, header);
        if (!read) break;
        if (pool_wanted && !pool)
            pool.emplace(platform::host_path(settings.archive_path),
                         read->data_start - header.total_size(), settings.command != 'T',
                         folder ? &*folder : nullptr);
        next_header = read->data_start + header.data_size;
        Member member{*read, header, -1, {}, {}, {}, nullptr, {}};
        if (!driver::match_member(read->stored_name) ||
            !select_member(member, archive_id, index, pool ? &*pool : nullptr)) {
            if (pool) pool->release(index);
            if (!archive.skip(header.data_size)) break;
            continue;
        }
        ++count;
        restore_member(member, index, archive, shared, pool ? &*pool : nullptr);
        if (pool) pool->release(index);
        // The decoders may read a little beyond the data: the next member is found by the size.
        if (!archive.seek_reading(next_header)) break;
    }
    if (pool) pool->stop();
    warn_unless_whole(archive, next_header);

    open_streams.archive = nullptr;
    archive.close();
    return count;
}

}  // namespace hako::commands
