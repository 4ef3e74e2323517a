// A power-cut model over the journal of renames and syncs that tests/fs_journal.cpp (and tool
// wrappers appending to the same file) write. A rename is kept by a power cut for certain only once
// the folder it happened in has been synced afterwards; one not yet followed by such a sync may be
// lost, or kept, on file systems that write metadata out in their own time (btrfs, ext4 with
// delayed allocation). So after a power cut following the first N entries, a file holds what its
// last rename before the last sync of its folder put there, or what any later rename did.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::testing {

struct JournalEntry {
    enum class Kind { rename, fsync } kind;
    std::filesystem::path path;          // the name renamed to, or what was synced
    std::optional<std::string> content;  // a rename's file; none for a file that was not there
};

inline std::string describe(const JournalEntry& entry) {
    return (entry.kind == JournalEntry::Kind::rename ? "rename to " : "fsync of ") + entry.path.string();
}

// The entries of "journal" in `folder`, in order; copies are named by their path, "-" for none.
inline std::vector<JournalEntry> read_journal(const std::filesystem::path& folder) {
    std::vector<JournalEntry> entries;
    std::ifstream journal(folder / "journal");
    for (std::string line; std::getline(journal, line);) {
        std::istringstream fields(line);
        std::string kind, path, copy;
        std::getline(fields, kind, '\t');
        std::getline(fields, path, '\t');
        std::getline(fields, copy, '\t');
        JournalEntry entry{kind == "rename" ? JournalEntry::Kind::rename : JournalEntry::Kind::fsync, path, {}};
        if (entry.kind == JournalEntry::Kind::rename && copy != "-") {
            std::ifstream in(copy, std::ios::binary);
            entry.content = std::string(std::istreambuf_iterator<char>(in), {});
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// What `file` (its folder's links resolved) may hold after a power cut following the first `steps`
// entries, when it held `initial` (none: it was not there) on disk before the first.
inline std::vector<std::optional<std::string>> possible_contents(const std::vector<JournalEntry>& journal,
                                                                 std::size_t steps,
                                                                 const std::filesystem::path& file,
                                                                 std::optional<std::string> initial) {
    std::optional<std::string> kept = std::move(initial);
    std::vector<std::optional<std::string>> unsynced;
    for (std::size_t i = 0; i < steps && i < journal.size(); ++i) {
        const JournalEntry& entry = journal[i];
        if (entry.kind == JournalEntry::Kind::rename && entry.path == file) {
            unsynced.push_back(entry.content);
        } else if (entry.kind == JournalEntry::Kind::fsync && entry.path == file.parent_path() && !unsynced.empty()) {
            kept = unsynced.back();
            unsynced.clear();
        }
    }
    unsynced.insert(unsynced.begin(), kept);
    return unsynced;
}

}  // namespace velmora::testing
