// update.cpp -- A, U, M and F: the merge with the old members, compressing files, freshening.
#include "commands/update.h"

#include <algorithm>

#include "commands/extract.h"
#include "commands/listing.h"
#include "commands/pack_ahead.h"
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

// Hands on what the coder puts out past its first `skip` bytes, which are out already.
class PastPrefix final : public codec::ByteSink {
  public:
    PastPrefix(codec::ByteSink& out, std::size_t skip) : out_(out), skip_(skip) { reset_window(); }
    ~PastPrefix() { drain(); }

  private:
    void drain() override {
        std::span<const std::uint8_t> bytes(window_, next_);
        const std::size_t dropped = std::min(skip_, bytes.size());
        skip_ -= dropped;
        out_.write(bytes.subspan(dropped));
        reset_window();
    }
    void reset_window() {
        next_ = window_;
        end_ = window_ + sizeof window_;
    }

    codec::ByteSink& out_;
    std::size_t skip_;
    std::uint8_t window_[4096];
};

// Reads the source as the coder would (each block feeds the CRC and the progress line) and
// writes the coding done ahead when the bytes are the ones it was made from; a file that changed
// meanwhile is coded here from what was read. Before each block is read, the coding goes out as
// far as the coder had put it then, so reads and writes come in the order of one processor.
std::optional<std::uint32_t> put_coded_ahead(codec::Lh1EncoderRun& run, const PackedAhead& ready,
                                             codec::ByteSource& in, codec::ByteSink& out,
                                             std::uint32_t original_size) {
    const std::span<const std::uint8_t> expected = ready.original;
    const std::span<const std::uint8_t> coded = ready.coded;
    std::vector<std::uint8_t> seen;  // kept only once the bytes part from the expected ones
    std::size_t at = 0;
    std::size_t written = 0;  // of the coding: depends only on the bytes before `at`
    bool same = true;
    for (;;) {
        if (same && at % PackedAhead::BLOCK == 0 && at / PackedAhead::BLOCK < ready.marks.size()) {
            const std::size_t mark = ready.marks[at / PackedAhead::BLOCK];
            out.write(coded.subspan(written, mark - written));
            written = mark;
        }
        const int c = in.get();
        if (c == codec::END_OF_INPUT) break;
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
    if (same && at == expected.size()) {
        out.write(coded.subspan(written));
        run = ready.after;
        return static_cast<std::uint32_t>(coded.size());
    }
    if (same) seen.assign(expected.begin(), expected.begin() + at);
    codec::MemorySource again(seen);
    std::optional<std::uint32_t> packed;
    {
        PastPrefix rest(out, written);
        packed = codec::lh1_encode(run, again, rest, original_size);
    }
    return packed;
}

}  // namespace

std::string_view open_source(UpdateState& state, const SourceEntry& entry) {
    const std::uint16_t attributes = driver::get_attributes(entry.path);
    archive::checked.reading_name = entry.path;
    state.source = archive::Stream(
        driver::open_or_fail(entry.path, platform::OpenMode::read_regular, driver::ERR_READ));
    open_streams.member = &state.source.file();
    // Taken before a byte is read: a change while it is read shows as well as one after.
    state.source_version.reset();
    if (settings.command == 'M') state.source_version = state.source.file().version();
    archive::make_header(entry.stored_name(), attributes, state.new_header, state.source,
                         entry.path);
    return entry.file_name();
}

bool add_member(UpdateState& state, std::string_view path, const PackedAhead* ready) {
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
        archive::SourceInput in(state.source, header.original_size);
        archive::PackedOutput out(rewrite.temporary);
        if (ready != nullptr && header.original_size > 0) {
            packed = put_coded_ahead(state.encoder, *ready, in, out, header.original_size);
        } else {
            // A long file is searched on other processors too, unless the address space is
            // limited, where the run keeps to one thread.
            unsigned helpers = 0;
            if (header.original_size >= codec::LH1_HELPED_SIZE &&
                !platform::address_space_limited())
                helpers = codec::lh1_helpers_for(platform::usable_processors());
            packed = codec::lh1_encode(state.encoder, in, out, header.original_size, helpers);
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
    // Into a new archive every file goes, in order: they can be compressed ahead.
    std::optional<PackAhead> ahead;
    if (rewrite.old_archive) {
        member = next_old_member(rewrite);
    } else {
        ahead.emplace(sources, state.encoder);
    }
    // Only M removes the files it took; the other commands keep no record of them.
    const bool moving = settings.command == 'M';
    std::size_t index = 0;
    if (index < sources.size()) open_source(state, sources[index]);

    auto next_source = [&] {
        close_source(state);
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
            const PackedAhead* ready = ahead ? ahead->take(index, state.encoder) : nullptr;
            if (add_member(state, source.path, ready) && moving)
                state.held.push_back({source, state.source_version});
            if (ahead) ahead->release(index, state.encoder);
            ++count;
            next_source();
        } else {
            // The file is dropped; it was opened all the same, as every gathered file is. Its
            // member, as new or newer, stays.
            if (same) {
                if (moving) state.held.push_back({source, state.source_version});
                next_source();
            }
            copy_member(rewrite);
            member = next_old_member(rewrite);
        }
    }
}

void delete_sources(const std::vector<HeldSource>& sources) {
    for (const HeldSource& source : sources) {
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
    if (settings.command == 'M') delete_sources(state.held);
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
                archive::make_header(member->stored_name, driver::get_attributes(path),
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
