// update.cpp -- A, U, M and F: the merge with the old members, compressing files, freshening.
#include "commands/update.h"

#include <algorithm>

#include "commands/extract.h"
#include "commands/listing.h"
#include "commands/pack_pool.h"
#include "driver/errors.h"
#include "driver/names.h"
#include "driver/settings.h"
#include "platform/platform.h"

namespace hako::commands {

using driver::open_streams;
using driver::settings;

namespace {

constexpr const char* OUTSIDE_NOTICE =
    "Fichero : '%s' : ruta fuera del directorio base, se copia sin cambios\n";

void close_source(UpdateState& state) {
    state.source.close();
    open_streams.member = nullptr;
}

// A member gives way to a file only when the file is newer, or always with ignore_dates.
bool file_replaces(const UpdateState& state) {
    return settings.ignore_dates != 0 ||
           state.rewrite.old_header.stamp() < state.new_header.stamp();
}

// Reads the source as the coder would (each block a progress step) and, when its bytes are the
// ones the pool coded, writes that coding, its CRC and run state taken; a file that changed since
// is coded here from what was read.
std::optional<std::uint32_t> put_coded(codec::Lh1EncoderRun& run, const CodedFile& file,
                                       archive::Stream& source, std::uint32_t original_size,
                                       codec::ByteSink& out) {
    const std::span<const std::uint8_t> expected = file.original;
    std::vector<std::uint8_t> seen;  // kept only once the bytes part from the expected ones
    std::size_t at = 0;
    bool same = true;
    {
        archive::SourceInput in(source, original_size, true);
        for (int c; (c = in.get()) != codec::END_OF_INPUT;) {
            const std::span<const std::uint8_t> rest = in.buffered();
            in.skip(rest.size());
            if (same) {
                same = expected.size() - at > rest.size() && expected[at] == c &&
                       std::equal(rest.begin(), rest.end(), expected.begin() + at + 1);
                if (!same) seen.assign(expected.begin(), expected.begin() + at);
            }
            if (!same) {
                seen.push_back(static_cast<std::uint8_t>(c));
                seen.insert(seen.end(), rest.begin(), rest.end());
            }
            at += 1 + rest.size();
        }
    }
    if (same && at == expected.size()) {
        out.write(file.coded);
        run = file.after;
        archive::checked.running_crc = file.crc;
        return static_cast<std::uint32_t>(file.coded.size());
    }
    if (same) seen.assign(expected.begin(), expected.begin() + at);
    archive::checked.running_crc = archive::crc16_of(0, seen);
    codec::MemorySource again(seen);
    return codec::lh1_encode(run, again, out, original_size);
}

}  // namespace

std::string_view open_source(UpdateState& state, const SourceEntry& entry) {
    archive::checked.reading_name = entry.path;
    state.source = archive::Stream(
        driver::open_or_fail(entry.path, platform::OpenMode::read_regular, driver::ERR_READ));
    const std::uint16_t attributes = state.source.file().attributes(entry.path);
    open_streams.member = &state.source.file();
    // Taken before a byte is read: a change while it is read shows as well as one after.
    state.source_version.reset();
    if (settings.command == 'M') state.source_version = state.source.file().version();
    archive::make_header(entry.stored_name(), attributes, state.new_header, state.source,
                         entry.path);
    return entry.file_name();
}

bool add_member(UpdateState& state, std::string_view path, const CodedFile* coded) {
    archive::MemberHeader& header = state.new_header;
    RewriteState& rewrite = state.rewrite;
    rewrite.newest_stamp = std::max(rewrite.newest_stamp, header.stamp());
    driver::out(driver::visible(path) + " ");
    archive::progress_start(header.original_size, COMPRESS_LABEL);
    archive::checked.writing_name = rewrite.temporary_path;
    const std::uint64_t position = archive::write_header(rewrite.temporary, header);
    archive::checked.reading_name = std::string(path);
    archive::checked.running_crc = 0;
    std::optional<std::uint32_t> packed;
    {
        archive::PackedOutput out(rewrite.temporary);
        if (coded != nullptr && header.original_size > 0) {
            packed = put_coded(state.encoder, *coded, state.source, header.original_size, out);
        } else {
            archive::SourceInput in(state.source, header.original_size);
            packed = codec::lh1_encode(state.encoder, in, out, header.original_size);
        }
    }
    if (!packed) driver::fatal_error(driver::ERR_MEMORY);
    archive::finish_header(header, position, *packed, state.source, rewrite.temporary);
    if (!settings.quiet_progress) driver::err("\r");
    const std::uint32_t percent = ratio_per_mille(header.data_size, header.original_size) / 10;
    driver::out(driver::format_text("Espacio liberado(%3u%%)\n", percent));

    // Everything up to the size at the open was read: one byte more says the file grew.
    std::uint8_t more = 0;
    const long beyond = state.source.file().read(std::span(&more, 1));
    if (beyond < 0) driver::fatal_error(driver::ERR_READ, path);
    if (beyond == 0) return true;
    driver::err(std::string(GREW_WARNING) + " : '" + driver::visible(path) + "'\n");
    settings.exit_status = 1;
    return false;
}

std::uint64_t merge_members(UpdateState& state, const SourceList& sources) {
    RewriteState& rewrite = state.rewrite;
    std::uint64_t count = 0;
    std::optional<archive::HeaderRead> member;
    // Into a new archive every file goes, in order, and so it does when every member gives way:
    // the pool may code them.
    std::optional<PackingPool> pool;
    if (!rewrite.old_archive || settings.ignore_dates) pool.emplace(sources, state.encoder);
    if (rewrite.old_archive) member = next_old_member(rewrite);
    // Only M removes the files it took; the other commands keep no record of them.
    const bool moving = settings.command == 'M';
    std::size_t index = 0;
    if (index < sources.size()) open_source(state, sources[index]);

    auto next_source = [&] {
        close_source(state);
        if (pool) pool->release(index);
        ++index;
        if (index < sources.size()) open_source(state, sources[index]);
    };

    for (;;) {
        const bool have_source = index < sources.size();
        if (!have_source && !member) return count;
        const SourceEntry source = have_source ? sources[index] : SourceEntry{};
        int d = 0;
        bool same = false;
        if (!have_source) {
            d = 1;
        } else if (!member) {
            d = -1;
        } else {
            d = compare_sources(source.file_name(), member->bare_name, source.stored_name(),
                                member->stored_name);
            if (d == 0) {
                same = true;
                // Equal dates and times keep the member.
                d = file_replaces(state) ? -1 : 1;
            }
        }
        if (d < 0) {
            if (same) {
                skip_member(rewrite);
                member = next_old_member(rewrite);
            }
            const CodedFile* coded = pool ? pool->take(index, state.encoder) : nullptr;
            if (add_member(state, source.path, coded) && moving)
                state.moved.push_back({source, state.source_version});
            ++count;
            next_source();
        } else {
            // The file is dropped; it was opened all the same, as every gathered file is. Its
            // member, as new or newer, stays.
            if (same) {
                if (moving) state.moved.push_back({source, state.source_version});
                next_source();
            }
            copy_member(rewrite);
            member = next_old_member(rewrite);
        }
    }
}

void delete_sources(const std::vector<MovedSource>& sources) {
    for (const MovedSource& source : sources) {
        // A file that is no longer what was read holds bytes that no archive holds.
        if (source.version &&
            platform::remove_file_if_unchanged(source.entry.path, *source.version) !=
                platform::RemoveStatus::changed)
            continue;
        driver::err(std::string(CHANGED_WARNING) + " : '" + driver::visible(source.entry.path) +
                    "'\n");
        settings.exit_status = 1;
    }
}

void update_archive() {
    UpdateState state;
    lock_archive(state.rewrite);
    open_archive_for_update(state.rewrite, false);
    // The archive is read where it lies and the temporary archive exists already: neither may be
    // gathered.
    RewriteState& rewrite = state.rewrite;
    std::vector<platform::File*> own = {&rewrite.temporary.file()};
    if (rewrite.old_archive) own.push_back(&rewrite.archive.file());
    if (rewrite.lock.is_open()) own.push_back(&rewrite.lock);
    const Gathered gathered = gather_sources(std::move(own));
    if (gathered.total == 0) driver::fatal_error(driver::ERR_NOTHING_TO_DO);
    driver::print_notice(state.rewrite.old_archive ? UPDATE_LABEL : CREATE_LABEL,
                         settings.archive_path);
    const std::uint64_t count = merge_members(state, gathered.sources);
    finish_rewrite(state.rewrite, count);
    // Only now is the new archive on disk under its name.
    if (settings.command == 'M') delete_sources(state.moved);
}

void freshen_archive() {
    UpdateState state;
    RewriteState& rewrite = state.rewrite;
    lock_archive(rewrite);
    open_archive_for_update(rewrite, true);
    driver::print_notice(FRESHEN_LABEL, settings.archive_path);
    std::uint64_t count = 0;
    while (auto member = next_old_member(rewrite)) {
        bool replace = false;
        bool opened = false;
        std::string path;
        std::optional<std::string> part;
        // A directory entry has no file to freshen it from.
        if (driver::match_member(member->stored_name) &&
            archive::method_index(rewrite.old_header) != archive::METHOD_LHD) {
            // A name that extraction would not write below the base is not read from outside
            // it either: the member is copied as it is.
            part = member_output_part(member->stored_name, true);
            if (!part) {
                driver::out(driver::format_text(OUTSIDE_NOTICE,
                                                driver::visible(member->stored_name).c_str()));
                settings.exit_status = 1;
            } else if (member->stored_name.size() > archive::MAX_NAME_LENGTH) {
                // A name longer than hako stores (a later writer's) cannot be written anew.
                driver::warn(driver::ERR_PATH_TOO_LONG, member->stored_name);
                part.reset();
            }
        }
        if (part) {
            path = settings.base_dir + *part;
            platform::OpenStatus status = platform::OpenStatus::ok;
            platform::File file =
                platform::File::open(path, platform::OpenMode::read_regular, &status);
            if (status == platform::OpenStatus::not_regular) {
                driver::err(std::string(NOT_REGULAR_WARNING) + " : '" + driver::visible(path) +
                            "'\n");
                settings.exit_status = 1;
            }
            // A member whose file is missing (or no file) stays as it is.
            if (file.is_open()) {
                state.source = archive::Stream(std::move(file));
                open_streams.member = &state.source.file();
                opened = true;
                archive::checked.reading_name = path;
                archive::make_header(member->stored_name, state.source.file().attributes(path),
                                     state.new_header, state.source, path);
                replace = file_replaces(state);
            }
        }
        if (replace) {
            add_member(state, path);
            ++count;
            skip_member(rewrite);
        } else {
            copy_member(rewrite);
        }
        if (opened) close_source(state);
    }
    finish_rewrite(rewrite, count);
}

}  // namespace hako::commands
