// command_line.h -- the title screen, the usage, and reading the command line into settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hako::driver {

// The ten-line title screen written to the error stream at start (2,116 characters).
std::string_view title_screen();

// Writes the usage to standard output and ends the run with status 0.
[[noreturn]] void show_usage();

// The Unix options beside the DOS command line, taken only as the first argument: "--help"
// writes the usage and "--version" one line "hako VERSION", both to standard output, and the run
// ends with status 0. Any other first argument returns.
void answer_unix_options(const std::vector<std::string>& args);

// Applies one switch word, given without the character that opened it.
void parse_switches(std::string_view word);

// Reads the arguments after the program name, and the two environment variables, into
// `settings`: the command, the switches, the archive name (with its default extension and
// question), the base directory and the file arguments. Ends the run for the usage, error 3 or
// 16, and the answer N to the extension question.
void read_command_line(const std::vector<std::string>& args);

}  // namespace hako::driver
