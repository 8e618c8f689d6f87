// errors.cpp -- fatal_error with its clean-up, the messages, questions and notices.
#include "driver/errors.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "driver/names.h"
#include "driver/settings.h"

namespace hako::driver {

const std::array<std::string_view, 26> MESSAGE_TABLE = {
    "",
    "",
    "",
    "Falta el nombre del archivo",
    "No se han indicado ficheros para borrar",
    "No se puede usar el archivo",
    "No se puede renombrar el archivo",
    "No se puede crear el fichero de trabajo",
    "Dos ficheros distintos con el mismo nombre",
    "No hay memoria para mas nombres de fichero",
    "Nombre, ruta o texto demasiado largo",
    "No hay nada que hacer",
    "No se puede crear el fichero",
    "No se puede leer el fichero",
    "No se puede escribir el fichero",
    "No hay memoria suficiente",
    "Opcion desconocida",
    "Interrumpido por el usuario",
    "Aviso : ningun fichero coincide",
    "Fallo al copiar el archivo nuevo: el archivo sigue como estaba, y el nuevo queda entero en "
    "el fichero temporal del directorio de trabajo",
    "El archivo '%s' no tiene la extension .LZH. Seguir de todos modos (Y/N) ? ",
    "Ya existe. Sobrescribir (Y/N) ? ",
    "Falta el directorio. Crearlo (Y/N) ? ",
    "No se puede crear el directorio",
    "Fichero demasiado grande (4 GB o mas)",
    "Acceso denegado",
};

OpenStreams open_streams;

std::string format_text(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else if (n > 0) {
        text.resize(static_cast<std::size_t>(n));
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

void out(std::string_view text) {
    if (!platform::out_write(text)) fatal_error(ERR_WRITE);
}

void err(std::string_view text) {
    // Standard output's text goes first; when it cannot be written, that is the error to report.
    if (!platform::out_flush()) fatal_error(ERR_WRITE);
    platform::err_write(text);
}

void end_run(int status) {
    if (!platform::out_flush()) fatal_error(ERR_WRITE);
    platform::exit_program(status);
}

void fatal_error(int code, std::optional<std::string_view> name, std::string_view reason) {
    // From here on a break must not cut the clean-up short.
    platform::disarm_break();
    if (std::function<void()> stop = std::move(open_streams.stop_helpers)) {
        open_streams.stop_helpers = nullptr;
        stop();
    }
    // Nobody reads standard output any more: the clean-up runs, without a word.
    const bool silent = code == ERR_WRITE && platform::out_pipe_closed();
    const bool rewriting = settings.rewriting_archive;
    if (rewriting && !silent)
        platform::err_write("\n" + std::string(MESSAGE_TABLE[MSG_REWRITING]) + "\n");
    std::string line = "\n" + std::string(MESSAGE_TABLE[code]);
    if (name) line += " : '" + visible(*name) + "'";
    if (!reason.empty()) line += " : " + std::string(reason);
    // Straight to the error stream: a failing standard output must not stop this message.
    if (!silent) platform::err_write(line + "\n");

    if (!settings.updating && !open_streams.output_place.empty()) {
        platform::remove_place(settings.base_dir, open_streams.output_place);
    } else if (!settings.updating && !open_streams.output_path.empty()) {
        platform::remove_file(open_streams.output_path);
    }
    if (open_streams.member) open_streams.member->close();
    open_streams.member = nullptr;

    // The archive is only ever read: it stays as it is, under its name.
    if (open_streams.archive) open_streams.archive->close();
    open_streams.archive = nullptr;

    // During the copy-back the work file holds the whole new archive, and it stays.
    if (!rewriting && !open_streams.temporary_path.empty())
        platform::remove_file(open_streams.temporary_path);
    if (open_streams.temporary) open_streams.temporary->close();
    open_streams.temporary = nullptr;
    if (!open_streams.lock_path.empty()) platform::remove_file(open_streams.lock_path);
    if (open_streams.lock) open_streams.lock->close();
    open_streams.lock = nullptr;

    if (silent) platform::exit_by_signal(SIGPIPE);
    if (code == ERR_BREAK && platform::break_signal() != 0)
        platform::exit_by_signal(platform::break_signal());
    platform::exit_program(rewriting ? 3 : 2);
}

void warn(int code, std::string_view name) {
    err("Aviso : " + std::string(MESSAGE_TABLE[code]) + " : '" + visible(name) + "'\n");
    settings.exit_status = 1;
}

void print_notice(std::string_view message, std::optional<std::string_view> name) {
    std::string line(message);
    if (name) line += " : '" + visible(*name) + "'";
    out(line + "\n");
}

void report_unmatched() {
    bool any = false;
    for (const FileArgument& arg : settings.file_args) any = any || arg.match_count != 0;
    if (!any) fatal_error(ERR_NOTHING_TO_DO);
    for (const FileArgument& arg : settings.file_args) {
        if (arg.match_count != 0) continue;
        std::string display = (arg.directory + pattern_to_name(arg.pattern)).substr(0, 79);
        err(std::string(MESSAGE_TABLE[MSG_UNMATCHED]) + " : '" + visible(display) + "'\n");
        settings.exit_status = 1;
    }
}

char ask_yes_no() {
    for (;;) {
        int key = platform::read_key();
        char answer = 0;
        if (key < 0) {
            // Nobody answered: a warning, never a silent success.
            answer = 'N';
            settings.exit_status = 1;
        } else if (key == 'y' || key == 'Y') {
            answer = 'Y';
        } else if (key == 'n' || key == 'N') {
            answer = 'N';
        } else {
            continue;
        }
        err(std::string(1, answer) + "\n");
        return answer;
    }
}

platform::File open_or_fail(std::string_view path, platform::OpenMode mode, int code) {
    platform::OpenStatus status;
    platform::File file = platform::File::open(path, mode, &status);
    if (status == platform::OpenStatus::access_denied) fatal_error(ERR_ACCESS, path);
    if (!file.is_open()) fatal_error(code, path);
    return file;
}

void rename_or_fail(std::string_view old_path, std::string_view new_path) {
    if (!platform::rename_file(old_path, new_path)) fatal_error(ERR_RENAME, old_path);
}

void on_break() {
    fatal_error(ERR_BREAK);
}

namespace {

// Enough for the message, the names and the listings that the clean-up reads.
constexpr std::size_t MEMORY_RESERVE = 256 * 1024;

struct MemoryReserve {
    std::unique_ptr<char[]> block;
    int refusals = 0;
    int code = ERR_MEMORY;  // the error a refusal raises
    std::thread::id main_thread;
};

MemoryReserve& memory_reserve() {
    static MemoryReserve reserve;
    return reserve;
}

void on_memory_refused() {
    MemoryReserve& reserve = memory_reserve();
    // A thread of the pool only drops its job, which the main thread then does itself: a
    // refusal there is the run's error.
    if (std::this_thread::get_id() != reserve.main_thread) throw std::bad_alloc();
    reserve.block.reset();
    switch (reserve.refusals++) {
        case 0:
            fatal_error(reserve.code);
        case 1:
            // Even the error found no memory (the reserve could not be had): say so without
            // building a text, and end as a fatal error all the same.
            err("\n");
            err(MESSAGE_TABLE[ERR_MEMORY]);
            err("\n");
            platform::exit_program(2);
        default:
            std::_Exit(2);
    }
}

}  // namespace

void install_memory_handler() {
    // First: a refusal with no handler becomes an exception, and with the memory gone even
    // that cannot be made.
    memory_reserve().main_thread = std::this_thread::get_id();
    std::set_new_handler(on_memory_refused);
    memory_reserve().block.reset(new char[MEMORY_RESERVE]);
}

RefusalMessage::RefusalMessage(int code) : outer_(memory_reserve().code) {
    memory_reserve().code = code;
}

RefusalMessage::~RefusalMessage() {
    memory_reserve().code = outer_;
}

}  // namespace hako::driver
