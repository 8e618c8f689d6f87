// delete.cpp -- the D command: a rewrite that leaves the selected members out.
#include "commands/delete.h"

#include "commands/rewrite.h"
#include "driver/errors.h"
#include "driver/names.h"
#include "driver/settings.h"

namespace hako::commands {

using driver::settings;

void delete_members() {
    RewriteState state;
    lock_archive(state);
    open_archive_for_update(state, true);
    // Raised before anything was read or written: only the temporary archive goes.
    if (settings.file_args.empty()) driver::fatal_error(driver::ERR_NO_FILE_NAMES);
    driver::print_notice(UPDATE_LABEL, settings.archive_path);
    std::uint64_t count = 0;
    while (auto member = next_old_member(state)) {
        if (driver::match_member(member->stored_name)) {
            driver::print_notice(DELETE_LABEL, member->stored_name);
            ++count;
            skip_member(state);
        } else {
            copy_member(state);
        }
    }
    finish_rewrite(state, count);
}

}  // namespace hako::commands
