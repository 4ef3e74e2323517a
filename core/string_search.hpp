// Every place where any of a fixed set of strings occurs in a text, found in one pass over the text
// (an Aho-Corasick automaton): the time grows with the text and the strings' total length, not with
// their product, so that a long text searched for many strings costs one reading of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::text {

class StringSearch {
public:
    // Empty strings are left out; a string given twice counts once.
    explicit StringSearch(std::span<const std::string> strings);

    bool empty() const { return nodes_.size() == 1; }

    // Calls `found(end, length)` for the longest of the strings that ends at each position of
    // `text` where one ends (`end` is the position after its last byte), in order of `end`.
    // A shorter string ending at the same place lies inside that one. Linear in the text.
    template <typename Found>
    void longest_ending(std::string_view text, Found found) const {
        std::uint32_t state = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            state = step(state, static_cast<unsigned char>(text[i]));
            if (const std::uint32_t length = nodes_[state].longest; length != 0) found(i + 1, std::size_t{length});
        }
    }

    // Calls `found(end, length)` for every occurrence of every string, in order of `end`. The text
    // is read once; each call is one step more, and a position is the end of at most one
    // occurrence per distinct length among the strings.
    template <typename Found>
    void each(std::string_view text, Found found) const {
        std::uint32_t state = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            state = step(state, static_cast<unsigned char>(text[i]));
            for (std::uint32_t at = nodes_[state].length != 0 ? state : nodes_[state].next_ending; at != 0;
                 at = nodes_[at].next_ending) {
                found(i + 1, std::size_t{nodes_[at].length});
            }
        }
    }

private:
    struct Node {
        std::vector<std::pair<unsigned char, std::uint32_t>> children;  // sorted by byte
        std::uint32_t fallback = 0;     // the longest proper suffix that is a prefix of a string
        std::uint32_t next_ending = 0;  // the longest proper suffix that is a whole string, or 0
        std::uint32_t length = 0;       // of the string ending here, 0 when none does
        std::uint32_t longest = 0;      // of the longest string that is a suffix of this node's text
    };

    std::uint32_t child(std::uint32_t node, unsigned char byte) const;
    std::uint32_t step(std::uint32_t state, unsigned char byte) const;

    std::vector<Node> nodes_;  // nodes_[0] is the root
    // The root's children by byte (0: none), so that most steps in text that matches nothing
    // cost one look-up.
    std::vector<std::uint32_t> from_root_ = std::vector<std::uint32_t>(256, 0);
};

}  // namespace velmora::text
