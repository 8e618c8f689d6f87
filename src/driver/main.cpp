// main.cpp -- hako's entry: start-up in its order, the command line, the archives, the status.
#include <string>
#include <vector>

#include "archive/streams.h"
#include "driver/command_line.h"
#include "driver/dispatch.h"
#include "driver/errors.h"
#include "driver/settings.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    using namespace hako;
    platform::start(&driver::on_break);
    driver::install_memory_handler();
    const std::vector<std::string> args(argv + 1, argv + argc);
    driver::answer_unix_options(args);
    // The title screen and the progress line decorate the screen; a log or a pipe gets neither.
    const bool console = platform::stderr_is_console();
    if (console) driver::err(driver::title_screen());
    driver::out("\n");
    archive::crc16_build_table();
    driver::settings.switch_char = driver::get_switch_char();
    driver::read_command_line(args);
    if (!console) driver::settings.quiet_progress = 1;
    driver::run_archives();
    driver::end_run(driver::settings.exit_status);
}
