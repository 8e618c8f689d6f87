// host_listing.cpp -- the names of one directory, kept compactly and found without regard to case.
#include <algorithm>
#include <cstring>

#include "platform/host_state.h"

namespace hako::platform::host {

namespace {

// Calls `each` with the bytes of `name` upper-cased as dos_upper does it, without a copy.
template <typename Each>
void for_each_upper(std::string_view name, Each each) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (is_lead_byte(c) && i + 1 < name.size()) {
            each(c);
            // The second byte passes unchanged: it may have the value of a lower-case letter
            // without being one.
            each(static_cast<unsigned char>(name[++i]));
        } else {
            each(c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c);
        }
    }
}

// The same for a name and its upper-cased form, since upper-casing twice changes nothing.
std::uint64_t key_hash(std::string_view name) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for_each_upper(name, [&](unsigned char c) { h = (h ^ c) * 0x100000001b3u; });
    // The table index takes only the low bits of the hash, so the high ones are folded down into
    // them.
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9u;
    return h ^ (h >> 29);
}

// Only `name` is upper-cased here; `key` must be so already, or equal names will not match.
bool upper_equals(std::string_view name, std::string_view key) {
    std::size_t at = 0;
    bool same = true;
    for_each_upper(name, [&](unsigned char c) {
        same = same && at < key.size() && static_cast<unsigned char>(key[at]) == c;
        ++at;
    });
    // Rejects a key that goes on after the name has ended.
    return same && at == key.size();
}

}  // namespace

// A slot holds the name's pool offset plus 2, so the name at offset 0 is stored as 2 and no name
// is ever stored as 0 or 1. The view ends at the NUL after the name and is good only until the
// pool changes.
std::string_view Listing::name_at(std::uint32_t slot) const {
    return std::string_view(pool_.data() + (slot - 2));
}

// Compares the exact spelling, though all case variants share one probe run. The mask needs a
// power of two as table size, and the loop ends because insert always leaves some slot EMPTY.
bool Listing::contains(std::string_view name) const {
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = key_hash(name) & mask; slots_[i] != EMPTY; i = (i + 1) & mask)
        if (slots_[i] != GONE && name_at(slots_[i]) == name) return true;
    return false;
}

std::vector<std::string> Listing::group(std::string_view key) const {
    std::vector<std::string> names;
    if (slots_.empty()) return names;
    const std::size_t mask = slots_.size() - 1;
    // GONE slots are stepped over, not stopped at, since names inserted after a collision may lie
    // beyond them.
    for (std::size_t i = key_hash(key) & mask; slots_[i] != EMPTY; i = (i + 1) & mask)
        if (slots_[i] != GONE && upper_equals(name_at(slots_[i]), key))
            names.emplace_back(name_at(slots_[i]));
    std::sort(names.begin(), names.end());
    return names;
}

// Picks the smallest spelling by byte order, so the answer does not depend on slot order: of
// "readme" and "README" it is "README".
std::optional<std::string> Listing::first_of(std::string_view key) const {
    std::optional<std::string_view> first;
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = key_hash(key) & mask; slots_[i] != EMPTY; i = (i + 1) & mask) {
        if (slots_[i] == GONE) continue;
        const std::string_view name = name_at(slots_[i]);
        if (upper_equals(name, key) && (!first || name < *first)) first = name;
    }
    if (!first) return std::nullopt;
    return std::string(*first);
}

bool Listing::insert(std::string_view name) {
    if (contains(name)) return false;
    // At most three slots in four in use keeps the runs of probes short.
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    // Taken after grow(), which may have changed the size. With 8 slots, six may be in use; the
    // seventh insert finds 28 > 24 and rebuilds first. An empty table grows here too.
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = key_hash(name) & mask;
    while (slots_[i] != EMPTY && slots_[i] != GONE) i = (i + 1) & mask;
    // A reused GONE slot is already counted in used_, which covers removed names as well as live
    // ones.
    if (slots_[i] == EMPTY) ++used_;
    // The offset must be read before the append moves the end of the pool.
    slots_[i] = static_cast<std::uint32_t>(pool_.size() + 2);
    pool_.append(name).push_back('\0');
    ++count_;
    return true;
}

bool Listing::erase(std::string_view name) {
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = key_hash(name) & mask; slots_[i] != EMPTY; i = (i + 1) & mask) {
        if (slots_[i] != GONE && name_at(slots_[i]) == name) {
            // The slot is marked GONE rather than EMPTY to keep later names in the run reachable.
            // The name's bytes stay in the pool, and used_ stays as it is, until grow() rebuilds
            // both.
            slots_[i] = GONE;
            --count_;
            return true;
        }
    }
    return false;
}

// The views point into the pool, so an insert may invalidate them.
std::vector<std::string_view> Listing::sorted() const {
    std::vector<std::string_view> names;
    names.reserve(count_);
    for (const std::uint32_t slot : slots_)
        if (slot != EMPTY && slot != GONE) names.push_back(name_at(slot));
    std::sort(names.begin(), names.end());
    return names;
}

// Rebuilds the table at twice the names it holds, leaving out the removed ones, names and all.
void Listing::grow() {
    // Six live names need 14 slots and get 16. As only live names count, a table full of removed
    // ones may even become smaller.
    std::size_t size = 8;
    while (size < 2 * (count_ + 1)) size *= 2;
    std::string pool;
    pool.reserve(pool_.size());
    std::vector<std::uint32_t> slots(size, EMPTY);
    const std::size_t mask = size - 1;
    // Live names are distinct, so no comparison is needed. The old pool must stay intact
    // throughout, as each name is a view into it.
    for (const std::uint32_t slot : slots_) {
        if (slot == EMPTY || slot == GONE) continue;
        const std::string_view name = name_at(slot);
        std::size_t i = key_hash(name) & mask;
        while (slots[i] != EMPTY) i = (i + 1) & mask;
        slots[i] = static_cast<std::uint32_t>(pool.size() + 2);
        pool.append(name).push_back('\0');
    }
    pool_ = std::move(pool);
    slots_ = std::move(slots);
    used_ = count_;
}

// Gives back spare capacity, such as what grow() reserved for names it then left out.
void Listing::shrink() {
    pool_.shrink_to_fit();
}

}  // namespace hako::platform::host
