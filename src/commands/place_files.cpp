// place_files.cpp -- a file made under a locked temporary name beside its place, then moved in.
#include "commands/place_files.h"

#include "commands/rewrite.h"
#include "driver/errors.h"
#include "driver/names.h"
#include "driver/settings.h"

namespace hako::commands {

using driver::open_streams;
using driver::settings;

namespace {

// How often one name is made afresh: another run may take the new file for a leftover in the
// instant before its lock, or remove a leftover there first.
constexpr int CREATE_ROUNDS = 3;

// Whether what stands at `temporary` was left by an interrupted run, and is now removed. One that
// another run holds, or that is no regular file (a link is never followed), is not ours.
bool removed_leftover(const std::string& temporary) {
    platform::OpenStatus status = platform::OpenStatus::ok;
    platform::File left = platform::File::open_in_place(settings.base_dir, temporary, &status);
    // Gone meanwhile: the name is free again.
    if (!left.is_open()) return status == platform::OpenStatus::not_found;
    if (left.try_lock() != platform::LockStatus::locked) return false;
    // Only the very file locked here may go.
    if (!left.is_at_place(settings.base_dir, temporary) ||
        !platform::remove_place(settings.base_dir, temporary))
        return false;
    driver::print_notice(LEFTOVER_NOTICE, settings.base_dir + temporary);
    return true;
}

}  // namespace

platform::File create_new_file(const std::string& below, std::string& temporary,
                               platform::OpenStatus& status, const platform::Place* known) {
    const auto separator = driver::sjis_find_last(below, '\\');
    const std::string folder = separator ? below.substr(0, *separator + 1) : std::string();
    for (const std::string_view name : NEW_FILE_NAMES) {
        temporary = folder + std::string(name);
        for (int round = 0; round < CREATE_ROUNDS; ++round) {
            platform::File file =
                platform::File::create_beside_place(settings.base_dir, below, name, &status, known);
            // Nothing of a file without a name outlives the run: there is nothing to remove.
            if (file.is_unnamed()) return file;
            if (file.is_open()) {
                // From here a fatal error removes it; no platform call comes between.
                open_streams.output_place = temporary;
                // Where the host cannot lock, no run can tell a leftover: none removes it.
                if (file.try_lock() != platform::LockStatus::busy &&
                    file.is_at_place(settings.base_dir, temporary))
                    return file;
                // Another run took it for a leftover in the instant before the lock, and removes
                // it (or has removed it): it is not ours to remove; make it anew.
                open_streams.output_place.clear();
                continue;
            }
            if (status != platform::OpenStatus::exists) return file;
            if (!removed_leftover(temporary)) break;
        }
    }
    status = platform::OpenStatus::failed;
    return platform::File();
}

void cannot_make(platform::OpenStatus status, const std::string& shown) {
    driver::fatal_error(
        status == platform::OpenStatus::access_denied ? driver::ERR_ACCESS : driver::ERR_CREATE,
        shown);
}

void settle_new_file(platform::File& file, const std::string& temporary, const std::string& below,
                     const std::string& shown) {
    platform::OpenStatus status = platform::OpenStatus::ok;
    if (!file.take_place(settings.base_dir, temporary, below, &status)) cannot_make(status, shown);
    open_streams.output_place = below;
}

void remove_new_file(const platform::File& file, const std::string& temporary) {
    if (!file.is_unnamed()) platform::remove_place(settings.base_dir, temporary);
}

}  // namespace hako::commands
