// huffman_model.cpp -- the fresh state, update and rebuild of the adaptive Huffman model.
#include "codec/huffman_model.h"

#include <algorithm>
#include <cstring>

namespace hako::codec {

namespace {

// Points every child of every position back at that position.
constexpr void model_relink(HuffmanModel& model) {
    for (unsigned n = 0; n < NODE_COUNT; ++n) {
        const unsigned c = model.child[n];
        model.parent[c] = static_cast<std::uint16_t>(n);
        if (c < NODE_COUNT) model.parent[c + 1] = static_cast<std::uint16_t>(n);
    }
    model_refresh_grand(model);
}

// The state every member starts from, worked out once by the compiler: setting it up for each
// member was a tenth of testing many small ones.
constexpr HuffmanModel FRESH_MODEL = [] {
    HuffmanModel model{};
    for (int s = 0; s < SYMBOL_COUNT; ++s) {
        model.freq[s] = 1;
        model.child[s] = static_cast<std::uint16_t>(NODE_COUNT + s);
        leaf_node(model, s) = static_cast<std::uint16_t>(s);
        model.child[NODE_COUNT + s] = static_cast<std::uint16_t>(NODE_COUNT + s);
    }
    for (int j = SYMBOL_COUNT; j < NODE_COUNT; ++j) {
        const int i = 2 * (j - SYMBOL_COUNT);
        model.freq[j] = static_cast<std::uint16_t>(model.freq[i] + model.freq[i + 1]);
        model.child[j] = static_cast<std::uint16_t>(i);
        model.parent[i] = model.parent[i + 1] = static_cast<std::uint16_t>(j);
    }
    model.freq[NODE_COUNT] = FREQ_SENTINEL;
    model.freq[SPARE_COUNT] = 0;
    model.freq[SPARE_COUNT + 1] = FREQ_SENTINEL;
    model.parent[ROOT_NODE] = 0;
    model_relink(model);
    return model;
}();

}  // namespace

void model_reset(HuffmanModel& model) {
    model = FRESH_MODEL;
}

void model_update(HuffmanModel& model, int symbol) {
    if (model.freq[ROOT_NODE] >= FREQ_LIMIT) model_rebuild(model);
    // Looked up after the rebuild, which may have moved the leaf.
    unsigned n = leaf_node(model, symbol);
    do {
        const std::uint16_t k = ++model.freq[n];
        // Counts must stay in ascending order. Raising the first of 3, 3, 3, 5 to 4 moves it to
        // the third place: 3, 3, 4, 5.
        if (k > model.freq[n + 1]) {
            // Positions n + 1 .. l hold k - 1; the node moves to the last of them.
            unsigned l = n + 1;
            while (k > model.freq[l + 1]) ++l;
            model.freq[n] = model.freq[l];
            model.freq[l] = k;
            model_exchange(model, n, l);
            n = l;
        }
        n = model.parent[n];
    } while (n != 0);
}

void model_rebuild(HuffmanModel& model) {
    unsigned j = 0;
    for (unsigned i = 0; i < NODE_COUNT; ++i) {
        if (model.child[i] >= NODE_COUNT) {
            // Halves rounding up, so 5 becomes 3 and 1 stays 1: no symbol drops to zero. Leaves
            // are packed to the front in their old order, and j never passes i.
            model.freq[j] = static_cast<std::uint16_t>((model.freq[i] + 1) / 2);
            model.child[j] = model.child[i];
            ++j;
        }
    }
    for (j = SYMBOL_COUNT; j < NODE_COUNT; ++j) {
        const unsigned i = 2 * (j - SYMBOL_COUNT);
        const std::uint16_t f = static_cast<std::uint16_t>(model.freq[i] + model.freq[i + 1]);
        // The new node goes after every node whose count is f or less; the counts below j are
        // in order.
        const auto k = static_cast<unsigned>(
            std::upper_bound(model.freq.begin(), model.freq.begin() + j, f) - model.freq.begin());
        // Counts and children shift together. The place k lies beyond i + 1, as neither child
        // outweighs the sum, so pairs already joined do not move.
        std::memmove(&model.freq[k + 1], &model.freq[k], (j - k) * sizeof model.freq[0]);
        std::memmove(&model.child[k + 1], &model.child[k], (j - k) * sizeof model.child[0]);
        model.freq[k] = f;
        model.child[k] = static_cast<std::uint16_t>(i);
    }
    // The parents are out of date until now, since nodes have moved.
    model_relink(model);
}

}  // namespace hako::codec
