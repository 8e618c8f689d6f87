// host_paths.cpp -- DOS-form paths turned into host paths, with a per-directory name cache.
#include <dirent.h>

#include <cerrno>
#include <new>

#include <algorithm>

#include "platform/host_state.h"

namespace hako::platform::host {

namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

Listing read_listing(const std::string& dir) {
    Listing result;
    DIR* handle = opendir(dir.empty() ? "." : dir.c_str());
    // A directory without memory for its buffer is not an empty one: files would be left out.
    if (handle == nullptr && errno == ENOMEM) refuse_memory();
    // A directory that does not exist (yet) has no names to match; one that cannot be read has
    // names that are not known, which a search must not take for none.
    if (handle == nullptr) {
        result.unreadable = errno != ENOENT && errno != ENOTDIR;
        return result;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(handle);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") result.insert(name);
    }
    result.unreadable = errno != 0;
    closedir(handle);
    result.shrink();
    return result;
}

}  // namespace

void refuse_memory() {
    if (const std::new_handler handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
}

std::string host_name(const std::string& dir, const std::string& component) {
    const Listing& names = listing(dir);
    if (names.contains(component)) return component;
    const std::string key = dos_upper(component);
    if (std::optional<std::string> first = names.first_of(key)) return std::move(*first);
    if (const auto former = names.former.find(key); former != names.former.end())
        return former->second;
    return component;
}

std::string dos_upper(std::string_view name) {
    std::string upper(name);
    for (std::size_t i = 0; i < upper.size(); ++i) {
        const auto c = static_cast<unsigned char>(upper[i]);
        if (is_lead_byte(c)) {
            ++i;
        } else if (c >= 'a' && c <= 'z') {
            upper[i] = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

HostPath resolve(std::string_view dos_path) {
    if (dos_path == NULL_DEVICE) return {"/dev", "null", std::string(NULL_DEVICE)};
    std::string_view rest = dos_path;
    // A drive has no host meaning: "X:" is the current directory, "X:\" the root.
    if (rest.size() >= 2 && rest[1] == ':' && !is_lead_byte(static_cast<unsigned char>(rest[0])))
        rest.remove_prefix(2);
    const bool absolute = !rest.empty() && is_separator(rest.front());

    std::vector<std::string> components;
    std::string current;
    bool ends_with_separator = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const auto c = static_cast<unsigned char>(rest[i]);
        ends_with_separator = false;
        if (is_lead_byte(c) && i + 1 < rest.size()) {
            // The second byte of a double-byte character is never a separator.
            current += rest[i];
            current += rest[++i];
        } else if (is_separator(rest[i])) {
            if (!current.empty()) components.push_back(std::move(current));
            current.clear();
            ends_with_separator = true;
        } else {
            current += rest[i];
        }
    }
    if (!current.empty()) components.push_back(std::move(current));

    HostPath path;
    std::string dir = absolute ? "/" : "";
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string& component = components[i];
        const bool last = i + 1 == components.size();
        if (component == ".") continue;
        const std::string name = component == ".." ? component : host_name(dir, component);
        if (last && component != "..") {
            path.dir = dir;
            path.name = name;
        }
        dir = join(dir, name);
    }
    path.full = dir.empty() ? "." : dir;
    if (ends_with_separator && path.full != "/") path.full += '/';
    return path;
}

const Listing& listing(const std::string& dir) {
    auto found = state.listings.find(dir);
    if (found == state.listings.end()) found = state.listings.emplace(dir, read_listing(dir)).first;
    return found->second;
}

void note_created(const HostPath& path) {
    if (path.name.empty()) return;
    // Whatever was held under the name was gone before this entry could be made.
    let_go_directories(join(path.dir, path.name));
    // A directory made here may have been listed (as empty) while it did not exist.
    state.listings.erase(join(path.dir, path.name));
    const auto found = state.listings.find(path.dir);
    if (found == state.listings.end()) return;
    Listing& names = found->second;
    names.insert(path.name);
}

void note_made_directory(const HostPath& path) {
    note_created(path);
    // Made just now, it is empty: there is nothing to read.
    if (!path.name.empty()) state.listings.emplace(join(path.dir, path.name), Listing{});
}

void note_removed(const HostPath& path) {
    if (path.name.empty()) return;
    let_go_directories(join(path.dir, path.name));
    const auto found = state.listings.find(path.dir);
    if (found == state.listings.end()) return;
    Listing& names = found->second;
    if (!names.erase(path.name)) return;
    const std::string key = dos_upper(path.name);
    if (!names.first_of(key)) names.former[key] = path.name;
}

void forget_subtree(const std::string& dir) {
    const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
    std::erase_if(state.listings, [&](const auto& entry) {
        return entry.first == dir || entry.first.starts_with(prefix);
    });
    let_go_directories(dir);
}

void forget_listings() {
    state.listings.clear();
    let_go_all_directories();
}

}  // namespace hako::platform::host
