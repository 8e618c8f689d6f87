// real_tree_test.cpp -- a real folder packed whole and restored: a copy of this machine's
// /usr/share/doc (thousands of files, a few names too long to store, names that differ only in
// case) goes through `hako a -r` and `hako x -x`, and every file comes back byte for byte with its
// time, under its upper-cased name.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/run_hako.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t DOS_FIRST = 315532800;  // 1980-01-01 00:00:00 UTC

// ASCII letters upper-cased; the byte after a Shift-JIS lead byte is left as it is.
std::string dos_upper(const std::string& name) {
    std::string upper = name;
    for (std::size_t i = 0; i < upper.size(); ++i) {
        const auto c = static_cast<unsigned char>(upper[i]);
        if ((c >= 0x80 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFD)) {
            ++i;
        } else if (c >= 'a' && c <= 'z') {
            upper[i] = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

struct Expected {
    std::map<std::string, fs::path> files;  // stored name -> the file it holds
    std::vector<std::string> too_long;      // stored names over 76 bytes
};

// What `hako a -r` must gather below `dir`: regular files and directories not hidden, and of
// names that differ only in case the first in byte order.
void expect_below(const fs::path& dir, const std::string& stored_dir, Expected& expected) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::map<std::string, bool> taken;
    for (const std::string& name : names) {
        if (name.starts_with('.') || !taken.emplace(dos_upper(name), true).second) continue;
        const fs::path path = dir / name;
        const std::string stored = stored_dir + dos_upper(name);
        if (fs::is_directory(fs::symlink_status(path))) {
            expect_below(path, stored + "\\", expected);
        } else if (fs::is_regular_file(fs::symlink_status(path))) {
            if (stored.size() > 76) {
                expected.too_long.push_back(stored);
            } else {
                expected.files[stored] = path;
            }
        }
    }
}

// The modification time a member restores: the DOS stamp's, seconds rounded down to even.
std::time_t stamped(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return std::max(info.st_mtime - info.st_mtime % 2, DOS_FIRST);
}

TEST(RealTree, TheDocumentationFolderPackedAndRestoredWhole) {
    if (!fs::is_directory("/usr/share/doc")) GTEST_SKIP() << "no /usr/share/doc here";
    TempDir root;
    // A copy with its times; symbolic links are left out, as they lead out of the copy. Under
    // the sanitizers, which slow the coder tenfold, files of 32 KiB and more are left out too
    // (about a fifth of the bytes and nine tenths of the files stay).
    std::string copy = "cp -a /usr/share/doc '" + (root / "doc").string() + "' && find '" +
                       (root / "doc").string() + "' -type l -delete";
    if (SANITIZED) copy += " && find '" + (root / "doc").string() + "' -type f -size +31k -delete";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    Expected expected;
    expect_below(root / "doc", "", expected);
    ASSERT_GT(expected.files.size(), 100u);

    const RunResult a = run_hako({"a", "-r", "../DOC.LZH"}, {.cwd = root / "doc"});
    EXPECT_EQ(a.status, expected.too_long.empty() ? 0 : 1) << a.err;
    for (const std::string& name : expected.too_long)
        EXPECT_NE(a.err.find("Aviso : Nombre, ruta o texto demasiado largo : '" + name + "'\n"),
                  std::string::npos)
            << name;
    std::size_t warned = 0;
    for (std::size_t at = 0; (at = a.err.find("demasiado largo", at)) != std::string::npos; ++at)
        ++warned;
    EXPECT_EQ(warned, expected.too_long.size());

    fs::create_directory(root / "out");
    const RunResult x = run_hako({"x", "-x", "-m", "../DOC.LZH"}, {.cwd = root / "out"});
    EXPECT_EQ(x.status, 0) << x.err.substr(0, 2000);
    EXPECT_EQ(x.err, "\n");

    std::size_t restored = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root / "out")) {
        if (!entry.is_regular_file()) continue;
        ++restored;
        std::string stored = entry.path().lexically_relative(root / "out").string();
        std::replace(stored.begin(), stored.end(), '/', '\\');
        const auto source = expected.files.find(stored);
        if (source == expected.files.end()) {
            ADD_FAILURE() << "restored but not expected: " << stored;
            continue;
        }
        EXPECT_EQ(read_file(entry.path()), read_file(source->second)) << stored;
        EXPECT_EQ(stamped(entry.path()), stamped(source->second)) << stored;
    }
    EXPECT_EQ(restored, expected.files.size());
}

}  // namespace
}  // namespace hako::test
