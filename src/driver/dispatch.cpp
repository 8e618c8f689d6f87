// dispatch.cpp -- the per-archive dispatch to the command drivers.
#include "driver/dispatch.h"

#include "commands/delete.h"
#include "commands/extract.h"
#include "commands/listing.h"
#include "commands/make_sfx.h"
#include "commands/update.h"
#include "driver/errors.h"
#include "driver/names.h"
#include "driver/settings.h"
#include "platform/platform.h"

namespace hako::driver {

// Runs the chosen command on one archive or on each file that the archive name matches.
// run_archives puts the path into settings.archive_path and calls dispatch_command, which adjusts
// the settings that the letter implies and calls the command's driver. Settings changed for one
// archive stay changed for the next.
void dispatch_command() {
    switch (settings.command) {
        case 'V':
            settings.keep_paths = 1;
            commands::list_archive();
            break;
        case 'L':
            commands::list_archive();
            break;
        case 'A':
            settings.ignore_dates = 1;
            commands::update_archive();
            break;
        case 'U':
        case 'M':
            commands::update_archive();
            break;
        case 'F':
            commands::freshen_archive();
            break;
        case 'D':
            commands::delete_members();
            break;
        case 'E':
        case 'X':
            // Later archives of the same run then arrive here as E, with the same result.
            settings.command = 'E';
            settings.viewer_mode = 0;
            commands::extract_archive();
            break;
        case 'T':
            settings.test_mode = true;
            settings.viewer_mode = 0;
            commands::extract_archive();
            break;
        case 'P':
            commands::print_archive();
            break;
        case 'S':
            commands::make_sfx();
            break;
        default:
            break;
    }
    err("\n");
}

void run_archives() {
    if (settings.updating) {
        // An updating command works on exactly one archive, so a wildcard in its name is refused
        // with error 5.
        if (sjis_find(settings.archive_path, '*') || sjis_find(settings.archive_path, '?'))
            fatal_error(ERR_ARCHIVE, settings.archive_path);
        dispatch_command();
        return;
    }
    const auto found = platform::find_files(settings.archive_path, platform::ATTR_READ_ONLY |
                                                                       platform::ATTR_HIDDEN |
                                                                       platform::ATTR_SYSTEM);
    if (found.empty()) fatal_error(ERR_ARCHIVE, settings.archive_path);
    // The directory is taken before the loop overwrites archive_path, since each path is rebuilt
    // from it and the bare entry name.
    std::string directory = settings.archive_path;
    cut_to_directory(directory);
    for (const platform::DirEntry& entry : found) {
        settings.archive_path = directory + entry.name;
        dispatch_command();
    }
    // Reported once after the loop, so an argument need match in only one of the archives.
    if (settings.command != 'L' && settings.command != 'V') report_unmatched();
}

}  // namespace hako::driver
