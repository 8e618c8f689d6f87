// rewrite.cpp -- the backup file, the temporary archive, and putting the new archive in place.
#include "commands/rewrite.h"

#include <algorithm>

#include "driver/errors.h"
#include "driver/settings.h"
#include "platform/platform.h"

namespace hako::commands {

using driver::open_streams;
using driver::settings;

namespace {

void close_archive(RewriteState& state) {
    state.archive.close();
    open_streams.archive = nullptr;
}

// The last step of every finish that leaves no old archive behind.
void delete_backup() {
    const std::string backup = driver::backup_path();
    if (!platform::remove_file(backup))
        driver::out(driver::format_text("debug : Failed in deleting '%s'.", backup.c_str()));
    open_streams.backup_in_use = false;
    open_streams.backup_obsolete = false;
}

// The new archive stands under the archive's name: from here a failure deletes the backup
// instead of renaming it back. No platform call may come between the two flags.
void backup_now_obsolete() {
    open_streams.backup_in_use = false;
    open_streams.backup_obsolete = true;
}

}  // namespace

void discard_temporary(archive::Stream& temporary, const std::string& path) {
    temporary.close();
    open_streams.temporary = nullptr;
    platform::remove_file(path);
    open_streams.temporary_path.clear();
}

bool open_archive_for_update(RewriteState& state, bool must_exist) {
    platform::OpenStatus status = platform::OpenStatus::ok;
    platform::File file =
        platform::File::open(settings.archive_path, platform::OpenMode::read_write, &status);
    if (status == platform::OpenStatus::access_denied)
        driver::fatal_error(driver::ERR_ACCESS, settings.archive_path);
    if (!file.is_open()) {
        if (must_exist) driver::fatal_error(driver::ERR_ARCHIVE, settings.archive_path);
        return false;
    }
    state.archive = archive::Stream(std::move(file));
    open_streams.archive = &state.archive.file();
    return true;
}

void open_for_rewrite(RewriteState& state) {
    close_archive(state);
    const std::string backup = driver::backup_path();
    driver::rename_or_fail(settings.archive_path, backup);
    open_streams.backup_in_use = true;
    state.old_archive = true;
    state.next_header = 0;
    archive::checked.reading_name = backup;
    platform::File file = platform::File::open(backup, platform::OpenMode::read);
    // fatal_error renames the backup file back.
    if (!file.is_open()) driver::fatal_error(driver::ERR_ARCHIVE, settings.archive_path);
    state.archive = archive::Stream(std::move(file));
    open_streams.archive = &state.archive.file();
}

void create_new_archive(RewriteState& state) {
    state.temporary_path = driver::rewrite_temp_path();
    archive::checked.writing_name = state.temporary_path;
    platform::File file = driver::open_or_fail(
        state.temporary_path, platform::OpenMode::create_read_write, driver::ERR_WORK_FILE);
    state.temporary = archive::Stream(std::move(file));
    open_streams.temporary = &state.temporary.file();
    open_streams.temporary_path = state.temporary_path;
}

std::optional<archive::HeaderRead> next_old_member(RewriteState& state) {
    auto read = archive::read_header(state.archive, state.old_header);
    if (read) {
        state.next_header = read->data_start + state.old_header.packed_size();
        return read;
    }
    // read_header stops alike at the end mark, at the end of the file and at damage; only the
    // first two are the end of a whole archive.
    const auto length = state.archive.length();
    if (length && state.next_header == *length) return std::nullopt;
    if (length && state.next_header < *length && state.archive.seek(state.next_header) &&
        state.archive.get_byte() == 0)
        return std::nullopt;
    driver::fatal_error(driver::ERR_ARCHIVE, settings.archive_path);
}

void copy_member(RewriteState& state) {
    const archive::MemberHeader& header = state.old_header;
    state.newest_stamp = std::max(state.newest_stamp, header.stamp());
    archive::checked.writing_name = state.temporary_path;
    archive::write_header(state.temporary, header);
    archive::checked.reading_name = driver::backup_path();
    archive::checked.copy_crc_mode = false;
    archive::stored_copy(state.archive, state.temporary, header.packed_size());
}

void skip_member(RewriteState& state) {
    if (!state.archive.skip(state.old_header.packed_size()))
        driver::fatal_error(driver::ERR_READ, driver::backup_path());
}

void close_stamped(RewriteState& state, archive::Stream& stream, std::string_view path) {
    stream.flush();
    if (settings.stamp_archive) {
        const platform::DosStamp stamp{static_cast<std::uint16_t>(state.newest_stamp),
                                       static_cast<std::uint16_t>(state.newest_stamp >> 16)};
        stream.file().set_stamp(stamp);
    }
    // The data must be on disk before the file takes the archive's place.
    if (!stream.file().sync()) driver::fatal_error(driver::ERR_WRITE, path);
    if (!stream.close()) driver::fatal_error(driver::ERR_WRITE, path);
}

void finish_rewrite(RewriteState& state, std::uint64_t change_count) {
    driver::report_unmatched();

    if (change_count == 0) {
        discard_temporary(state.temporary, state.temporary_path);
        if (state.old_archive) {
            close_archive(state);
            driver::rename_or_fail(driver::backup_path(), settings.archive_path);
            open_streams.backup_in_use = false;
        }
        return;
    }

    archive::checked.writing_name = state.temporary_path;
    const auto length = state.temporary.tell();
    if (!length) driver::fatal_error(driver::ERR_WRITE, state.temporary_path);
    if (*length == 0) {
        // Every member was deleted: no archive remains.
        close_archive(state);
        discard_temporary(state.temporary, state.temporary_path);
        if (state.old_archive) delete_backup();
        return;
    }

    state.temporary.put_byte(0);
    state.temporary.flush();
    if (state.old_archive) close_archive(state);

    if (!settings.use_work_dir) {
        close_stamped(state, state.temporary, state.temporary_path);
        open_streams.temporary = nullptr;
        driver::rename_or_fail(state.temporary_path, settings.archive_path);
        open_streams.temporary_path.clear();
        if (state.old_archive) {
            backup_now_obsolete();
            delete_backup();
        }
        return;
    }

    // The work directory may lie on another file system: copy the new archive over.
    archive::checked.reading_name = state.temporary_path;
    if (!state.temporary.seek(0)) driver::fatal_error(driver::ERR_READ, state.temporary_path);
    settings.rewriting_archive = true;
    archive::checked.writing_name = settings.archive_path;
    state.archive = archive::Stream(driver::open_or_fail(
        settings.archive_path, platform::OpenMode::create_write, driver::ERR_CREATE));
    open_streams.archive = &state.archive.file();
    driver::out(COPY_BACK_NOTICE);
    // The members and the end mark, in runs that the 32-bit copy can count.
    std::uint64_t left = *length + 1;
    archive::checked.copy_crc_mode = false;
    while (left != 0) {
        const auto run = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 0x40000000));
        archive::stored_copy(state.temporary, state.archive, run);
        left -= run;
    }
    driver::out("\n");
    // Until the copy is closed a failure still removes it and puts the old archive back.
    close_stamped(state, state.archive, settings.archive_path);
    open_streams.archive = nullptr;
    settings.rewriting_archive = false;
    if (state.old_archive) {
        backup_now_obsolete();
        delete_backup();
    }
    discard_temporary(state.temporary, state.temporary_path);
}

}  // namespace hako::commands
