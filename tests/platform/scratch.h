// scratch.h -- a scratch folder for the platform tests and DOS-form paths inside it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace hako::test {

// A fresh folder, removed with everything in it. Its own path is given in host form (each run's
// name is new, so the platform's cache of the parent never has to know it); what lies below it
// is named the DOS way.
class Scratch {
  public:
    Scratch() {
        std::string name =
            (std::filesystem::temp_directory_path() / "hako-platform-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) std::abort();
        path_ = name;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // `dos` below the folder, e.g. "OUT\\A.TXT".
    std::string dos(const std::string& dos) const { return path_.string() + "\\" + dos; }
    std::filesystem::path host(const std::string& name) const { return path_ / name; }

    void write(const std::string& name, const std::string& data) const {
        std::ofstream(host(name), std::ios::binary) << data;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(host(name), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool exists(const std::string& name) const {
        struct stat info {};
        return lstat(host(name).c_str(), &info) == 0;
    }

  private:
    std::filesystem::path path_;
};

// The tests compare DOS stamps with calendar times in UTC.
inline void use_utc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

}  // namespace hako::test
