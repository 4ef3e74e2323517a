/*
 * Turns the "standin" key of a configuration document into test-only misbehaviour and carries it
 * out. read_misbehaviour parses the key into a Misbehaviour holding one Phase for test mode and
 * one for run mode. record appends lines to the record file it names, and emit writes a phase's
 * output items. Malformed values end the process through bad_key with status 2 and a message on
 * standard error.
 */
#include "behaviour.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "output.hpp"

namespace standin {

namespace {

[[noreturn]] void bad_key(const std::string& what) {
    std::fprintf(stderr, "standin: bad \"standin\" key: %s\n", what.c_str());
    // std::_Exit skips atexit handlers and static destructors; the message still appears because
    // stderr is unbuffered.
    std::_Exit(2);
}

std::string from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) bad_key("odd hex length");
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Each pair of hex digits becomes one byte, so "0aff" gives the two bytes 0x0a and 0xff.
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::vector<OutputItem> read_items(const nlohmann::json& phase, const char* name) {
    std::vector<OutputItem> items;
    if (!phase.contains(name)) return items;
    for (const auto& entry : phase.at(name)) {
        OutputItem item;
        // Only the first key in this order is used, so {"out": "a", "err": "b"} writes "a" to
        // descriptor 1.
        if (entry.contains("out")) {
            item.bytes = entry.at("out").get<std::string>();
        } else if (entry.contains("err")) {
            item.fd = 2;
            item.bytes = entry.at("err").get<std::string>();
        } else if (entry.contains("out_hex")) {
            item.bytes = from_hex(entry.at("out_hex").get<std::string>());
        } else if (entry.contains("err_hex")) {
            item.fd = 2;
            item.bytes = from_hex(entry.at("err_hex").get<std::string>());
        } else if (entry.contains("flood_bytes")) {
            // A flood leaves `bytes` empty, and emit picks the flood path only for a non-zero
            // count, so {"flood_bytes": 0} writes nothing.
            item.flood_bytes = entry.at("flood_bytes").get<std::size_t>();
        } else if (entry.contains("flood_err_bytes")) {
            item.fd = 2;
            item.flood_bytes = entry.at("flood_err_bytes").get<std::size_t>();
        } else {
            bad_key(std::string("unknown output item in ") + name);
        }
        items.push_back(std::move(item));
    }
    return items;
}

Phase read_phase(const nlohmann::json& phase) {
    Phase out;
    // A phase that is null or not an object gives the defaults, which is the ordinary behaviour.
    if (!phase.is_object()) return out;
    out.before = read_items(phase, "before");
    out.after = read_items(phase, "after");
    out.final = read_items(phase, "final");
    // A value of the wrong type throws json::type_error, which read_misbehaviour turns into
    // bad_key.
    if (phase.contains("exit")) out.exit_code = phase.at("exit").get<int>();
    if (phase.contains("exit_after_ms")) out.exit_after = std::chrono::milliseconds(phase.at("exit_after_ms").get<long>());
    if (phase.contains("exit_on_signal")) out.exit_on_signal = phase.at("exit_on_signal").get<int>();
    if (phase.contains("kill_signal")) out.kill_signal = phase.at("kill_signal").get<int>();
    // value() returns the default only when the key is missing; a present key of the wrong type
    // still throws.
    out.hang = phase.value("hang", false);
    out.listen = phase.value("listen", true);
    out.listen_delay = std::chrono::milliseconds(phase.value("listen_delay_ms", 0L));
    out.ignore_sigterm = phase.value("ignore_sigterm", false);
    out.default_sigterm = phase.value("default_sigterm", false);
    out.banner = phase.value("banner", true);
    out.outlive_parent = phase.value("outlive_parent", false);
    return out;
}

}  // namespace

Misbehaviour read_misbehaviour(const nlohmann::json& document) {
    Misbehaviour out;
    // Without the key, `record` stays empty, so record() writes nothing.
    if (!document.is_object() || !document.contains("standin")) return out;
    // One try block covers every nested read, so any type error in any phase ends the process with
    // status 2.
    try {
        const auto& key = document.at("standin");
        out.record = key.value("record", std::string());
        if (key.contains("test")) out.test = read_phase(key.at("test"));
        if (key.contains("run")) out.run = read_phase(key.at("run"));
    } catch (const nlohmann::json::exception& error) {
        bad_key(error.what());
    }
    return out;
}

void record(const Misbehaviour& misbehaviour, const std::string& line) {
    if (misbehaviour.record.empty()) return;
    // O_APPEND sends each write to the current end even when several processes share the file, and
    // O_CLOEXEC keeps the descriptor out of children. When the open fails, the line is dropped.
    const int fd = ::open(misbehaviour.record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    // One append per line keeps concurrent runs' lines whole.
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

void emit(const std::vector<OutputItem>& items) {
    for (const auto& item : items) {
        // A zero count marks a plain item.
        if (item.flood_bytes == 0) {
            output::raw(item.fd, item.bytes);
            continue;
        }
        // Numbered lines of 100 bytes, written in blocks of about 64 KiB.
        std::string block;
        std::size_t line_number = 0;
        // Lines are added until at least N bytes are written, so N is rounded up to whole lines:
        // 250 gives three 100-byte lines, 300 bytes.
        for (std::size_t written = 0; written < item.flood_bytes;) {
            char head[32];
            const int n = std::snprintf(head, sizeof head, "flood %09zu ", line_number++);
            std::string text(head, static_cast<std::size_t>(n));
            // "flood %09zu " is 16 characters, so 83 'x' characters bring the line to 99, and the
            // newline makes 100.
            text.append(99 - text.size(), 'x');
            text.push_back('\n');
            block += text;
            written += text.size();
            // The block is flushed after 656 lines, which is 65600 bytes.
            if (block.size() >= 65536) {
                output::raw(item.fd, block);
                block.clear();
            }
        }
        // Writes the last partial block, which is empty when the count ended exactly on a flush.
        output::raw(item.fd, block);
    }
}

}  // namespace standin
