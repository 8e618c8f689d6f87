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
    driver::err(driver::title_screen());
    driver::out("\n");
    archive::crc16_build_table();
    driver::settings.switch_char = driver::get_switch_char();
    driver::read_command_line(std::vector<std::string>(argv + 1, argv + argc));
    driver::run_archives();
    platform::exit_program(driver::settings.exit_status);
}
