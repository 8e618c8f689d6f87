// archive_end.cpp -- telling the user that an archive did not end as a whole archive does.
#include "commands/archive_end.h"

#include <string>

#include "driver/errors.h"
#include "driver/settings.h"

namespace hako::commands {

namespace {

constexpr std::string_view DAMAGED_WARNING = "Aviso : archivo danado o incompleto : '";

}  // namespace

bool ends_whole(archive::Stream& archive, std::uint64_t next_header) {
    const auto length = archive.length();
    return length && next_header + 1 == *length && archive.seek(next_header) &&
           archive.get_byte() == 0;
}

void warn_unless_whole(archive::Stream& archive, std::uint64_t next_header) {
    if (ends_whole(archive, next_header)) return;
    driver::err(std::string(DAMAGED_WARNING) + driver::visible(driver::settings.archive_path) +
                "'\n");
    driver::settings.exit_status = 1;
}

}  // namespace hako::commands
