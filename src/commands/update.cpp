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

// A file's bytes read elsewhere, handed to the coder as the source stream would give them: each
// block a progress step and a step of the running CRC.
class HeldSource final : public codec::ByteSource {
  public:
    explicit HeldSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  private:
    bool refill() override {
        if (offset_ >= bytes_.size()) return false;
        const std::span<const std::uint8_t> block =
            bytes_.subspan(offset_, std::min(bytes_.size() - offset_, archive::STREAM_BUFFER_SIZE));
        archive::crc16_update(block);
        next_ = block.data();
        end_ = next_ + block.size();
        offset_ += block.size();
        return true;
    }
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// Writes the coding of a file a worker read: the pool's when it was made from the run state the
// run has, with a progress step for each block the source stream would have given; otherwise
// coded here from the bytes read.
std::optional<std::uint32_t> put_held(codec::Lh1EncoderRun& run, const CodedFile& file,
                                      codec::ByteSink& out) {
    const std::span<const std::uint8_t> original = file.read.bytes;
    if (file.start.repeated != run.repeated) {
        HeldSource again(original);
        return codec::lh1_encode(run, again, out, static_cast<std::uint32_t>(original.size()));
    }
    for (std::size_t at = 0; at < original.size(); at += archive::STREAM_BUFFER_SIZE)
        archive::progress_step();
    out.write(file.coded);
    run = file.after;
    archive::checked.running_crc = file.crc;
    return static_cast<std::uint32_t>(file.coded.size());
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

void hold_source(UpdateState& state, const SourceEntry& entry, const CodedFile& held) {
    archive::checked.reading_name = entry.path;
    state.source_version.reset();
    if (settings.command == 'M') state.source_version = held.read.version;
    archive::make_header(entry.stored_name(), held.read.attributes,
                         static_cast<std::uint32_t>(held.read.bytes.size()),
                         platform::dos_stamp_at(held.read.modified_seconds), state.new_header);
}

bool add_member(UpdateState& state, std::string_view path, const CodedFile* held) {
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
        if (held != nullptr) {
            packed = put_held(state.encoder, *held, out);
        } else {
            archive::SourceInput in(state.source, header.original_size);
            packed = codec::lh1_encode(state.encoder, in, out, header.original_size);
        }
    }
    if (!packed) driver::fatal_error(driver::ERR_MEMORY);
    if (held != nullptr) {
        archive::finish_header(header, position, *packed, held->read.bytes, rewrite.temporary);
    } else {
        archive::finish_header(header, position, *packed, state.source, rewrite.temporary);
    }
    if (!settings.quiet_progress) driver::err("\r");
    const std::uint32_t percent = ratio_per_mille(header.data_size, header.original_size) / 10;
    driver::out(driver::format_text("Espacio liberado(%3u%%)\n", percent));
    // Read whole at the version that is still there, it cannot have grown.
    if (held != nullptr) return true;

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
    // The file in turn as a worker read it, when it still stands as read; else it is opened.
    const CodedFile* held = nullptr;
    auto look_at_source = [&] {
        if (index >= sources.size()) return;
        held = pool ? pool->take(index) : nullptr;
        if (held != nullptr) {
            hold_source(state, sources[index], *held);
        } else {
            open_source(state, sources[index]);
        }
    };
    look_at_source();

    auto next_source = [&] {
        if (held == nullptr) close_source(state);
        if (pool) pool->release(index);
        ++index;
        look_at_source();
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
            if (add_member(state, source.path, held) && moving)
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
