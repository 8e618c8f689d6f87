// settings.cpp -- the run's one settings record and the paths derived from it.
#include "driver/settings.h"

namespace hako::driver {

Settings settings;

std::string backup_path() {
    std::string path = settings.archive_path;
    cut_to_directory(path);
    return path + std::string(BACKUP_FILE_NAME);
}

std::string rewrite_temp_path() {
    std::string path = settings.archive_path;
    cut_to_directory(path);
    return path + std::string(TEMP_FILE_NAME);
}

std::string work_temp_path() {
    return settings.work_dir + std::string(TEMP_FILE_NAME);
}

}  // namespace hako::driver
