// command_line.cpp -- command selection, switches, the archive name and the file arguments.
#include "driver/command_line.h"

#include "driver/errors.h"
#include "driver/names.h"
#include "driver/settings.h"
#include "platform/platform.h"

namespace hako::driver {

namespace {

// Turns the argument list and two environment variables into the shared settings object that the
// commands later read. read_command_line drives it: the command letter comes first, because it
// decides settings.updating, which the extension question reads; then the environment, then the
// words from left to right. Switch words go to parse_switches, the first other word to
// take_archive_name, and the rest become the base directory or file arguments. Words take effect
// as they are met, so a switch that sets assume_yes must stand before the archive name to suppress
// the question.
constexpr std::string_view USAGE =
    "Uso:  hako [orden] archivo[.LZH] [directorio\\] [ficheros...] [-opciones]\n"
    "\n"
    "Ordenes:\n"
    "  e, x  extraer ficheros             t  probar la integridad del archivo\n"
    "  l     listar el archivo            v  listar con los nombres completos\n"
    "  a     anadir ficheros              u  actualizar ficheros mas nuevos\n"
    "  m     mover ficheros al archivo    f  refrescar los ficheros ya guardados\n"
    "  d     borrar ficheros del archivo  p  mostrar ficheros por pantalla\n"
    "  s     crear un archivo autoextraible (.COM o .EXE)\n"
    "\n"
    "Opciones (cada letra alterna; con + la activa, con - la desactiva):\n"
    "  -r   recorrer subdirectorios (-r2: el patron elige ficheros y directorios)\n"
    "  -p   comparar tambien el directorio de los nombres\n"
    "  -x   guardar y extraer con los directorios\n"
    "  -m   no preguntar; responder si\n"
    "  -a   incluir ficheros ocultos y de sistema\n"
    "  -c   no comparar fechas al sustituir\n"
    "  -n   sin indicador de progreso\n"
    "  -t   dar al archivo la fecha de su miembro mas nuevo\n"
    "  -v   mostrar con un visor (-v2 sin cabeceras; -vORDEN elige el visor, por omision less)\n"
    "  -w   usar un directorio de trabajo (-wDIR lo elige)\n"
    "  -kTEXTO  texto de autoejecucion para el autoextraible\n"
    "\n"
    "Variables de entorno: HAKO (opciones por omision), HAKOTMP (directorio de trabajo)\n";

constexpr std::string_view TOO_MANY_ARGUMENTS = "Demasiados nombres de fichero; se ignora";

// The backslash is searched for by character, because in Shift-JIS the second byte of a two-byte
// character can have the same value. A colon cannot be such a second byte, so a plain byte test is
// enough for "C:".
bool ends_with_separator(std::string_view text) {
    if (text.empty()) return false;
    if (text.back() == ':') return true;
    auto slash = sjis_find_last(text, '\\');
    return slash && *slash == text.size() - 1;
}

bool opens_switch(std::string_view word) {
    return !word.empty() && (word[0] == settings.switch_char || word[0] == '-');
}

// Only the part after the last backslash is searched for a dot, so "A.B\FOO" still gets the
// default extension. The comparison runs from the dot found to the end of the name.
void take_archive_name(std::string name) {
    settings.archive_path = std::move(name);
    std::string_view path = settings.archive_path;
    std::size_t start = 0;
    if (auto slash = sjis_find_last(path, '\\')) start = *slash + 1;
    std::string_view name_part = path.substr(start);
    auto dot = sjis_find(name_part, '.');
    if (!dot) {
        // Appending may move the string's buffer, so path and name_part must not be read after
        // this.
        settings.archive_path += DEFAULT_EXTENSION;
    } else if (sjis_compare(name_part.substr(*dot), DEFAULT_EXTENSION) != 0 &&
               !settings.assume_yes && settings.updating) {
        err(format_text(MESSAGE_TABLE[MSG_EXTENSION_QUESTION].data(),
                        visible(settings.archive_path).c_str()));
        if (ask_yes_no() == 'N') end_run(1);
    }
}

// An argument beyond MAX_FILE_ARGS is dropped with a notice and the run goes on with its exit
// status unchanged. The pattern has to be made before arg is moved away.
void take_file_argument(std::string arg) {
    if (settings.file_args.size() >= MAX_FILE_ARGS) {
        print_notice(TOO_MANY_ARGUMENTS, arg);
        return;
    }
    FileArgument file_arg;
    file_arg.pattern = make_name_pattern(arg);
    file_arg.directory = std::move(arg);
    settings.file_args.push_back(std::move(file_arg));
}

}  // namespace

// The text is built on the first call and kept in a static, so the returned view stays valid.
std::string_view title_screen() {
    static const std::string screen =
        "\n" + std::string(29, ' ') + "\n" + std::string(1609, ' ') + "\n" + std::string(31, ' ') +
        "\n   ======  Programa para descomprimir ficheros en DISCO DURO     =====\n"
        "   ======" +
        std::string(56, ' ') + "=====\n\n" + std::string(129, ' ') + "\n\n" + std::string(13, ' ') +
        "****  DESCOMPRIME FICHEROS ****" + std::string(125, ' ');
    return screen;
}

void show_usage() {
    out(USAGE);
    end_run(0);
}

// Has to run before read_command_line, which would pass "--help" on to parse_switches as "-help".
void answer_unix_options(const std::vector<std::string>& args) {
    if (args.empty()) return;
    if (args[0] == "--help") {
        out(USAGE);
        end_run(0);
    }
    if (args[0] == "--version") {
        out("hako " HAKO_VERSION "\n");
        end_run(0);
    }
}

// SWITCH_LETTERS and SWITCH_FLAGS are parallel: a letter's position picks the settings member it
// changes. In "r2x-n", r takes the 2 and i moves to 2, x is cleared and i moves to 4, then n is
// toggled.
void parse_switches(std::string_view word) {
    std::size_t i = 0;
    while (i < word.size()) {
        const char c = word[i];
        const auto index = sjis_find(SWITCH_LETTERS, c);
        const std::string_view rest = word.substr(i + 1);
        if (index) {
            std::uint8_t& flag = settings.*SWITCH_FLAGS[*index];
            const char next = rest.empty() ? '\0' : rest[0];
            if (next == '+' || next == '-' || next == '2') {
                flag = next == '+' ? 1 : next == '-' ? 0 : 2;
                i += 2;
            } else if (c == 'v' && !rest.empty()) {
                // The whole rest of the word is the viewer command, so no switch can follow it
                // there. A mode that is already nonzero, such as 2, is kept.
                settings.viewer_command = std::string(rest);
                if (settings.viewer_mode == 0) settings.viewer_mode = 1;
                i = word.size();
            } else if (c == 'w' && !rest.empty()) {
                settings.work_dir = std::string(rest);
                settings.use_work_dir = 1;
                i = word.size();
            } else {
                // A bare letter toggles, so one set in the environment and repeated on the command
                // line is off again.
                flag = flag == 0 ? 1 : 0;
                ++i;
            }
            // Recursion brings keep_paths with it, but an r that leaves recurse at 0 does not
            // clear keep_paths.
            if (c == 'r' && settings.recurse != 0) settings.keep_paths = 1;
        } else if (c == 'k') {
            settings.sfx_text = std::string(rest);
            i = word.size();
        } else if (c == '?') {
            show_usage();
        } else {
            fatal_error(ERR_SWITCH);
        }
    }
}

void read_command_line(const std::vector<std::string>& args) {
    if (args.empty()) show_usage();

    std::size_t next = 0;
    const std::string& first = args[0];
    settings.command = 'L';
    // A one-letter first word that is no command letter is not consumed; it becomes the archive
    // name and the command stays L.
    if (first.size() == 1) {
        char c = first[0];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (COMMAND_LETTERS.find(c) != std::string_view::npos) {
            settings.command = c;
            next = 1;
        }
    }
    settings.updating = UPDATING_COMMANDS.find(settings.command) != std::string_view::npos;

    // The environment is read before the arguments, so that the command line has the last word.
    if (auto dir = platform::get_env(WORK_DIR_VARIABLE)) {
        settings.work_dir = *dir;
        settings.use_work_dir = 1;
    }
    if (auto value = platform::get_env(SWITCHES_VARIABLE)) {
        std::string_view rest = *value;
        while (!rest.empty()) {
            std::size_t end = rest.find_first_of(" \b");
            std::string_view word = rest.substr(0, end);
            // Without the npos test, end + 1 would wrap to 0 and the same word would be read
            // forever.
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            if (word.empty()) continue;
            // The opening character is optional here: "r2" and "-r2" mean the same.
            if (opens_switch(word)) word.remove_prefix(1);
            parse_switches(word);
        }
    }

    bool have_archive = false;
    bool base_dir_possible = false;
    for (; next < args.size(); ++next) {
        std::string_view word = args[next];
        if (opens_switch(word)) {
            parse_switches(word.substr(1));
            continue;
        }
        std::string arg(word);
        // Switch words were handled above, so directories and texts given in them keep their case.
        sjis_upper(arg);
        to_backslashes(arg);
        if (!have_archive) {
            take_archive_name(std::move(arg));
            have_archive = true;
            base_dir_possible = true;
            continue;
        }
        // Only the first non-switch word after the archive name can be the base directory; a later
        // "DIR\" is a file argument.
        if (base_dir_possible) {
            base_dir_possible = false;
            if (ends_with_separator(arg)) {
                settings.base_dir = std::move(arg);
                continue;
            }
        }
        take_file_argument(std::move(arg));
    }

    if (!have_archive) fatal_error(ERR_NO_ARCHIVE_NAME);
    // D gets no default pattern, so leaving out the names never selects members for deletion by
    // itself.
    if (settings.file_args.empty() && settings.command != 'D')
        take_file_argument(std::string(DEFAULT_PATTERN));
    if (!settings.work_dir.empty() && !ends_with_separator(settings.work_dir))
        settings.work_dir += '\\';
}

}  // namespace hako::driver
