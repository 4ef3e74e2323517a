// A power-cut model over a folder tree, from the journal of changes and syncs that
// tests/release_placer.cpp writes. A change (a rename, a link, a removal, a folder made) is kept by a
// power cut for certain only once a folder it changed has been synced afterwards; one not yet
// followed by such a sync may be lost or kept, each independently of the others, as on file systems
// that write metadata out in their own time. So after a power cut following the first N entries, the
// tree holds every change synced by then and any choice of the others, applied in their order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {

struct TreeChange {
    enum class Kind { rename, link, unlink, rmdir, mkdir, fsync } kind;
    std::filesystem::path path;          // what was renamed, linked, removed, made or synced
    std::filesystem::path target;        // where a rename or link put it
    std::optional<std::string> content;  // the file a rename or link put there; none for a folder
};

inline std::string describe(const TreeChange& change) {
    static const char* const names[] = {"rename", "link", "unlink", "rmdir", "mkdir", "fsync"};
    std::string text = std::string(names[static_cast<int>(change.kind)]) + " " + change.path.string();
    if (!change.target.empty()) text += " -> " + change.target.string();
    return text;
}

// The entries of "journal" in `folder`, in order.
inline std::vector<TreeChange> read_changes(const std::filesystem::path& folder) {
    static const std::map<std::string, TreeChange::Kind> kinds = {
        {"rename", TreeChange::Kind::rename}, {"link", TreeChange::Kind::link},   {"unlink", TreeChange::Kind::unlink},
        {"rmdir", TreeChange::Kind::rmdir},   {"mkdir", TreeChange::Kind::mkdir}, {"fsync", TreeChange::Kind::fsync}};
    std::vector<TreeChange> changes;
    std::ifstream journal(folder / "journal");
    for (std::string line; std::getline(journal, line);) {
        std::istringstream fields(line);
        std::string kind, path, target, copy;
        std::getline(fields, kind, '\t');
        std::getline(fields, path, '\t');
        std::getline(fields, target, '\t');
        std::getline(fields, copy, '\t');
        TreeChange change{kinds.at(kind), path, target, {}};
        if (!copy.empty() && copy != "-") {
            std::ifstream in(copy, std::ios::binary);
            change.content = std::string(std::istreambuf_iterator<char>(in), {});
        }
        changes.push_back(std::move(change));
    }
    return changes;
}

// The files under a root, by path, with their content; a folder has none.
using Tree = std::map<std::filesystem::path, std::optional<std::string>>;

// What `root` holds now (its links resolved); the root itself is not an entry.
inline Tree read_tree(const std::filesystem::path& root) {
    Tree tree;
    const auto base = std::filesystem::canonical(root);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
        if (entry.is_directory()) {
            tree[entry.path()] = std::nullopt;
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            tree[entry.path()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return tree;
}

inline bool is_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::string text = path.string();
    const std::string prefix = folder.string() + "/";
    return text.starts_with(prefix);
}

// `change` applied to `tree`. A change whose source a lost change never made acts with what the
// journal copied, or not at all.
inline void apply(Tree& tree, const TreeChange& change) {
    const auto erase_under = [&](const std::filesystem::path& folder) {
        for (auto it = tree.begin(); it != tree.end();) it = is_under(it->first, folder) ? tree.erase(it) : std::next(it);
    };
    const auto found = tree.find(change.path);
    switch (change.kind) {
        case TreeChange::Kind::rename:
            if (found != tree.end() && !found->second) {
                // A folder, with everything in it.
                erase_under(change.target);
                Tree moved;
                for (auto it = tree.begin(); it != tree.end();) {
                    if (is_under(it->first, change.path)) {
                        moved[change.target / it->first.lexically_relative(change.path)] = std::move(it->second);
                        it = tree.erase(it);
                    } else {
                        ++it;
                    }
                }
                tree.erase(change.path);
                tree[change.target] = std::nullopt;
                tree.merge(moved);
            } else if (found != tree.end()) {
                tree[change.target] = std::move(found->second);
                tree.erase(change.path);
            } else if (change.content) {
                tree[change.target] = change.content;
            }
            break;
        case TreeChange::Kind::link:
            if (found != tree.end()) {
                tree[change.target] = found->second;
            } else if (change.content) {
                tree[change.target] = change.content;
            }
            break;
        case TreeChange::Kind::unlink: tree.erase(change.path); break;
        case TreeChange::Kind::rmdir:
            erase_under(change.path);
            tree.erase(change.path);
            break;
        case TreeChange::Kind::mkdir: tree.emplace(change.path, std::nullopt); break;
        case TreeChange::Kind::fsync: break;
    }
}

// Every tree `root` may hold after a power cut following the first `steps` changes, when it held
// `initial` before the first. Changes outside `root` are left out.
inline std::vector<Tree> power_cut_trees(const Tree& initial, const std::vector<TreeChange>& changes, std::size_t steps,
                                         const std::filesystem::path& root) {
    // The folders a change wrote to: a link leaves the folder of its source as it was.
    const auto touches = [](const TreeChange& change, const std::filesystem::path& folder) {
        if (change.kind == TreeChange::Kind::link) return change.target.parent_path() == folder;
        return change.path.parent_path() == folder || (!change.target.empty() && change.target.parent_path() == folder);
    };
    std::vector<std::size_t> unsynced;
    std::vector<bool> synced(steps, false);
    for (std::size_t i = 0; i < steps && i < changes.size(); ++i) {
        const TreeChange& change = changes[i];
        if (change.kind == TreeChange::Kind::fsync || !is_under(change.path, root)) continue;
        for (std::size_t j = i + 1; j < steps && !synced[i]; ++j) {
            synced[i] = changes[j].kind == TreeChange::Kind::fsync && touches(change, changes[j].path);
        }
        if (!synced[i]) unsynced.push_back(i);
    }
    if (unsynced.size() > 16) throw std::runtime_error("too many unsynced changes to try every choice of them");
    std::vector<Tree> trees;
    for (std::uint32_t kept = 0; kept < (1u << unsynced.size()); ++kept) {
        Tree tree = initial;
        std::size_t next_unsynced = 0;
        for (std::size_t i = 0; i < steps && i < changes.size(); ++i) {
            const TreeChange& change = changes[i];
            if (change.kind == TreeChange::Kind::fsync || !is_under(change.path, root)) continue;
            if (!synced[i] && ((kept >> next_unsynced++) & 1u) == 0) continue;
            apply(tree, change);
        }
        trees.push_back(std::move(tree));
    }
    return trees;
}

// Makes `root` hold `tree` and nothing else. Files named xray are made executable.
inline void write_tree(const Tree& tree, const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    fs::remove_all(root);
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all);
    for (const auto& [path, content] : tree) {
        if (!content) fs::create_directories(path);
    }
    for (const auto& [path, content] : tree) {
        if (!content) continue;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << *content;
        fs::permissions(path, path.filename() == "xray" ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    }
}

}  // namespace velmora::testing
