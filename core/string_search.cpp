#include "string_search.hpp"

#include <algorithm>
#include <deque>

namespace velmora::text {

StringSearch::StringSearch(std::span<const std::string> strings) {
    nodes_.emplace_back();
    for (const std::string& string : strings) {
        if (string.empty()) continue;
        std::uint32_t node = 0;
        for (const char c : string) {
            const auto byte = static_cast<unsigned char>(c);
            std::uint32_t next = child(node, byte);
            if (next == 0) {
                next = static_cast<std::uint32_t>(nodes_.size());
                nodes_.emplace_back();
                if (node == 0) {
                    from_root_[byte] = next;
                } else {
                    auto& children = nodes_[node].children;
                    children.insert(std::ranges::lower_bound(children, byte, {}, &std::pair<unsigned char, std::uint32_t>::first),
                                    {byte, next});
                }
            }
            node = next;
        }
        nodes_[node].length = static_cast<std::uint32_t>(string.size());
    }
    // Breadth first, so that every node's fallback (a shorter text) is complete before its own.
    std::deque<std::uint32_t> queue;
    const auto finish = [&](std::uint32_t node, std::uint32_t fallback) {
        Node& n = nodes_[node];
        n.fallback = fallback;
        n.next_ending = nodes_[fallback].length != 0 ? fallback : nodes_[fallback].next_ending;
        n.longest = n.length != 0 ? n.length : nodes_[fallback].longest;
        queue.push_back(node);
    };
    for (const std::uint32_t node : from_root_) {
        if (node != 0) finish(node, 0);
    }
    while (!queue.empty()) {
        const std::uint32_t node = queue.front();
        queue.pop_front();
        for (std::size_t i = 0; i < nodes_[node].children.size(); ++i) {
            const auto [byte, next] = nodes_[node].children[i];
            finish(next, step(nodes_[node].fallback, byte));
        }
    }
}

std::uint32_t StringSearch::child(std::uint32_t node, unsigned char byte) const {
    if (node == 0) return from_root_[byte];
    const auto& children = nodes_[node].children;
    const auto found = std::ranges::lower_bound(children, byte, {}, &std::pair<unsigned char, std::uint32_t>::first);
    return found != children.end() && found->first == byte ? found->second : 0;
}

std::uint32_t StringSearch::step(std::uint32_t state, unsigned char byte) const {
    // Each fallback is shorter than its node: the falls in one step are paid for by the steps that
    // went down before, so the whole text costs a bounded number of falls per byte.
    while (state != 0) {
        if (const std::uint32_t next = child(state, byte); next != 0) return next;
        state = nodes_[state].fallback;
    }
    return from_root_[byte];
}

}  // namespace velmora::text
