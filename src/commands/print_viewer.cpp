// print_viewer.cpp -- the P command: members to standard output or through a viewer program.
#include "commands/extract.h"
#include "commands/rewrite.h"
#include "driver/errors.h"
#include "driver/settings.h"
#include "platform/platform.h"

namespace hako::commands {

using driver::open_streams;
using driver::settings;

void run_command_line(std::string_view line) {
    if (line.empty()) return;
    platform::run_shell(line);
}

void print_archive() {
    if (settings.viewer_mode == 0) {
        archive::Stream standard_output(platform::File::standard_output());
        archive::checked.writing_name.clear();
        open_streams.member = &standard_output.file();
        extract_archive(&standard_output);
        open_streams.member = nullptr;
        return;
    }

    const std::string path = settings.work_dir + std::string(VIEWER_FILE_NAME);
    archive::checked.writing_name = path;
    archive::Stream viewer_file(create_work_file(path, open_streams.output_path));
    open_streams.member = &viewer_file.file();
    const std::uint32_t printed = extract_archive(&viewer_file);
    viewer_file.flush();
    // The file stays open, and so locked, while the viewer reads it: no other run takes it for
    // a leftover meanwhile.
    if (printed != 0)
        run_command_line(settings.viewer_command + " " +
                         platform::shell_quote(platform::host_path(path)));
    platform::remove_file(path);
    open_streams.output_path.clear();
    viewer_file.close();
    open_streams.member = nullptr;
}

}  // namespace hako::commands
