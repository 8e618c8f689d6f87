// rewrite.cpp -- the locked temporary archive, the walk of the old one, and the atomic swap.
#include "commands/rewrite.h"

#include <algorithm>

#include "driver/errors.h"
#include "driver/settings.h"
#include "platform/platform.h"

namespace hako::commands {

using driver::open_streams;
using driver::settings;

namespace {

// An exclusive create that meets a leftover removes it and tries again; another run may be doing
// the same at the same moment, so a few rounds settle who is first.
constexpr int CREATE_ROUNDS = 5;

[[noreturn]] void in_use(const std::string& path) {
    driver::err("\n" + std::string(IN_USE_WARNING));
    driver::fatal_error(driver::ERR_WORK_FILE, path);
}

void close_archive(RewriteState& state) {
    state.archive.close();
    open_streams.archive = nullptr;
}

// Deletes the locked temporary beside the archive, then lets go of its lock.
void discard_lock(platform::File& lock) {
    platform::remove_file(open_streams.lock_path);
    open_streams.lock_path.clear();
    lock.close();
    open_streams.lock = nullptr;
}

void discard_temporaries(RewriteState& state) {
    if (state.temporary_path != state.lock_path)
        discard_temporary(state.temporary, state.temporary_path);
    discard_lock(state.lock.is_open() ? state.lock : state.temporary.file());
}

// A backup file is what an earlier version left when it was stopped halfway: the old archive,
// renamed away. It is never overwritten and never deleted here.
void look_for_backup() {
    const std::string backup = driver::backup_path();
    if ((platform::get_attributes(backup) & platform::ATTR_MISSING) != 0) return;
    if ((platform::get_attributes(settings.archive_path) & platform::ATTR_MISSING) != 0) {
        driver::rename_or_fail(backup, settings.archive_path);
        driver::print_notice(RESTORED_NOTICE, settings.archive_path);
        return;
    }
    driver::err(std::string(BACKUP_WARNING) + " : '" + driver::visible(backup) + "'\n");
    settings.exit_status = 1;
}

// The finished new archive in `stream` (the locked temporary beside the archive) takes the
// archive's place: permissions, stamp and data first, then one rename, then the directory.
void put_in_place(RewriteState& state, archive::Stream& stream) {
    const std::string& path = state.lock_path;
    archive::checked.writing_name = path;
    stream.flush();
    if (!stream.file().set_permissions_like(settings.archive_path))
        driver::fatal_error(driver::ERR_WRITE, path);
    if (settings.stamp_archive) {
        const platform::DosStamp stamp{static_cast<std::uint16_t>(state.newest_stamp),
                                       static_cast<std::uint16_t>(state.newest_stamp >> 16)};
        if (!stream.file().set_stamp(stamp)) driver::fatal_error(driver::ERR_WRITE, path);
    }
    if (!stream.file().sync()) driver::fatal_error(driver::ERR_WRITE, path);
    // Only an old archive is replaced; a name that appeared meanwhile is nobody's to overwrite.
    const bool placed = state.old_archive ? platform::replace_file(path, settings.archive_path)
                                          : platform::rename_file(path, settings.archive_path);
    if (!placed) driver::fatal_error(driver::ERR_RENAME, settings.archive_path);
    // The name is the archive's now: no clean-up may delete it. No platform call comes between.
    open_streams.lock_path.clear();
    settings.rewriting_archive = false;
    if (!platform::sync_directory(settings.archive_path))
        driver::fatal_error(driver::ERR_WRITE, settings.archive_path);
    stream.close();
    open_streams.lock = nullptr;
}

}  // namespace

void discard_temporary(archive::Stream& temporary, const std::string& path) {
    platform::remove_file(path);
    open_streams.temporary_path.clear();
    temporary.close();
    open_streams.temporary = nullptr;
}

platform::File create_work_file(const std::string& path, std::string& registered) {
    for (int round = 0; round < CREATE_ROUNDS; ++round) {
        platform::OpenStatus status = platform::OpenStatus::ok;
        platform::File file = platform::File::open(path, platform::OpenMode::create_new, &status);
        if (file.is_open()) {
            // From here a fatal error deletes it; no platform call comes between.
            registered = path;
            const platform::LockStatus lock = file.try_lock();
            if (lock == platform::LockStatus::failed)
                driver::fatal_error(driver::ERR_WORK_FILE, path);
            if (lock == platform::LockStatus::locked && file.is_named(path)) return file;
            // Another run took it for a leftover in the instant before the lock, and removes it
            // (or has removed it): it is not ours to delete; make it anew.
            registered.clear();
            continue;
        }
        if (status == platform::OpenStatus::access_denied)
            driver::fatal_error(driver::ERR_ACCESS, path);
        if (status != platform::OpenStatus::exists)
            driver::fatal_error(driver::ERR_WORK_FILE, path);

        // A link or anything but a regular file under the name is not ours: it stays, untouched.
        platform::File left = platform::File::open(path, platform::OpenMode::read_regular, &status);
        if (!left.is_open()) {
            if (status == platform::OpenStatus::not_found) continue;
            if (status == platform::OpenStatus::access_denied)
                driver::fatal_error(driver::ERR_ACCESS, path);
            driver::fatal_error(driver::ERR_WORK_FILE, path);
        }
        const platform::LockStatus lock = left.try_lock();
        if (lock == platform::LockStatus::busy) in_use(path);
        if (lock == platform::LockStatus::failed) driver::fatal_error(driver::ERR_WORK_FILE, path);
        // Nobody holds it: an interrupted run left it. Only the very file locked here may go.
        if (!left.is_named(path)) continue;
        if (!platform::remove_file(path)) driver::fatal_error(driver::ERR_WORK_FILE, path);
        driver::print_notice(LEFTOVER_NOTICE, path);
    }
    driver::fatal_error(driver::ERR_WORK_FILE, path);
}

void lock_archive(RewriteState& state) {
    state.lock_path = driver::rewrite_temp_path();
    state.lock = create_work_file(state.lock_path, open_streams.lock_path);
    open_streams.lock = &state.lock;
    // It becomes the archive, synced before it takes the archive's place.
    state.lock.write_back_as_written();

    const std::string work = settings.use_work_dir ? driver::work_temp_path() : std::string();
    // A work directory that is the archive's own needs no second file and no copy.
    if (work.empty() || state.lock.is_named(work)) {
        state.temporary_path = state.lock_path;
        state.temporary = archive::Stream(std::move(state.lock));
        open_streams.lock = &state.temporary.file();
    } else {
        state.temporary_path = work;
        state.temporary = archive::Stream(create_work_file(work, open_streams.temporary_path));
        open_streams.temporary = &state.temporary.file();
    }
    archive::checked.writing_name = state.temporary_path;
    look_for_backup();
}

bool open_archive_for_update(RewriteState& state, bool must_exist) {
    platform::OpenStatus status = platform::OpenStatus::ok;
    platform::File file =
        platform::File::open(settings.archive_path, platform::OpenMode::read_write, &status);
    if (status == platform::OpenStatus::access_denied)
        driver::fatal_error(driver::ERR_ACCESS, settings.archive_path);
    if (status == platform::OpenStatus::not_found && !must_exist) return false;
    if (!file.is_open() || !file.is_regular())
        driver::fatal_error(driver::ERR_ARCHIVE, settings.archive_path);
    state.archive = archive::Stream(std::move(file));
    open_streams.archive = &state.archive.file();
    state.old_archive = true;
    state.next_header = 0;
    archive::checked.reading_name = settings.archive_path;
    return true;
}

std::optional<archive::HeaderRead> next_old_member(RewriteState& state) {
    auto read = archive::read_header(state.archive, state.old_header);
    if (read) {
        state.next_header = read->data_start + state.old_header.data_size;
        return read;
    }
    // read_header stops alike at the end mark, at the end of the file and at damage. Only an end
    // mark that is the last byte says that nothing lies behind that the new archive would lose.
    const auto length = state.archive.length();
    if (length && state.next_header + 1 == *length && state.archive.seek(state.next_header) &&
        state.archive.get_byte() == 0)
        return std::nullopt;
    driver::fatal_error(driver::ERR_ARCHIVE, settings.archive_path);
}

void copy_member(RewriteState& state) {
    const archive::MemberHeader& header = state.old_header;
    state.newest_stamp = std::max(state.newest_stamp, header.stamp());
    archive::checked.writing_name = state.temporary_path;
    archive::write_header(state.temporary, header);
    archive::checked.reading_name = settings.archive_path;
    archive::checked.copy_crc_mode = false;
    archive::stored_copy(state.archive, state.temporary, header.data_size);
}

void skip_member(RewriteState& state) {
    if (!state.archive.skip(state.old_header.data_size))
        driver::fatal_error(driver::ERR_READ, settings.archive_path);
}

void finish_rewrite(RewriteState& state, std::uint64_t change_count) {
    driver::report_unmatched();

    if (change_count == 0) {
        // The archive was never touched: it keeps its bytes and its date.
        close_archive(state);
        discard_temporaries(state);
        return;
    }

    archive::checked.writing_name = state.temporary_path;
    const auto length = state.temporary.tell();
    if (!length) driver::fatal_error(driver::ERR_WRITE, state.temporary_path);
    if (*length == 0) {
        // Every member was deleted, and the whole old archive was read: no archive remains.
        close_archive(state);
        if (!platform::remove_file(settings.archive_path))
            driver::fatal_error(driver::ERR_WRITE, settings.archive_path);
        discard_temporaries(state);
        if (!platform::sync_directory(settings.archive_path))
            driver::fatal_error(driver::ERR_WRITE, settings.archive_path);
        return;
    }

    state.temporary.put_byte(0);
    state.temporary.flush();
    close_archive(state);

    if (state.temporary_path == state.lock_path) {
        put_in_place(state, state.temporary);
        return;
    }

    // The work directory may lie on another file system: the new archive is copied into the
    // locked temporary beside the archive, and swapped in from there. Until the swap, a failure
    // keeps the whole new archive in the work directory and the old one in its place.
    archive::checked.reading_name = state.temporary_path;
    if (!state.temporary.seek(0)) driver::fatal_error(driver::ERR_READ, state.temporary_path);
    settings.rewriting_archive = true;
    archive::Stream target(std::move(state.lock));
    open_streams.lock = &target.file();
    archive::checked.writing_name = state.lock_path;
    driver::out(COPY_BACK_NOTICE);
    // The members and the end mark, in runs that the 32-bit copy can count.
    std::uint64_t left = *length + 1;
    archive::checked.copy_crc_mode = false;
    while (left != 0) {
        const auto run = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 0x40000000));
        archive::stored_copy(state.temporary, target, run);
        left -= run;
    }
    driver::out("\n");
    put_in_place(state, target);
    discard_temporary(state.temporary, state.temporary_path);
}

}  // namespace hako::commands
