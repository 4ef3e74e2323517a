/*
 * Builds ZIP archives in memory with libzip, and changes bytes in ones already built. make_zip
 * adds each entry to an archive backed by a growable buffer source that is kept alive past
 * zip_close, then reopens that source to copy the finished archive into a string.
 * damage_entry_data and set_recorded_size take that string by value and return a changed copy,
 * finding their spots by searching the raw bytes instead of parsing the archive. Any step that
 * fails throws std::runtime_error through check, naming the step.
 */
#include "zip_builder.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <stdexcept>

namespace velmora::testing {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("zip builder: ") + what);
}

// Writes `value` little-endian over four existing bytes: 0x01020304 becomes 04 03 02 01 at
// at..at+3. The caller keeps at+4 within the string; set_recorded_size does, since at+24+4 is
// below at+46.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reads two bytes little-endian: 0x05 0x00 gives 5.
std::uint16_t get_u16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    // An empty buffer source not tied to any archive, so it can be read after the archive that
    // writes into it is closed.
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    check(buffer != nullptr, "buffer");
    // Holds an extra reference: zip_close drops the archive's reference, and without this one the
    // buffer would be freed before it is read back. zip_source_free below drops this reference.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    check(archive != nullptr, "open");
    for (const ZipEntry& entry : entries) {
        // libzip reads these bytes when zip_close writes the archive, so the entries must stay
        // alive until then; they do, since the caller holds the vector for the whole call.
        zip_source_t* data = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
        check(data != nullptr, "entry data");
        // ENC_RAW stores the name's bytes as given, so a test can give names that are not valid
        // UTF-8.
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_RAW);
        check(index >= 0, "add");
        const auto at = static_cast<zip_uint64_t>(index);
        check(zip_set_file_compression(archive, at, entry.compressed ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) == 0,
              "compression");
        if (entry.encrypted) {
            // The password is fixed and is never given to the code under test, so the entry can be
            // listed but not read.
            check(zip_file_set_encryption(archive, at, ZIP_EM_AES_256, "not-known-to-the-reader") == 0, "encryption");
        }
        // The Unix mode goes in the high 16 bits of the external attributes: a link gets
        // S_IFLNK|0777, a file S_IFREG|0644.
        const std::uint32_t mode = entry.symlink ? (S_IFLNK | 0777) : (S_IFREG | 0644);
        check(zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, mode << 16) == 0, "attributes");
    }
    // The archive is written into the buffer only now, which is why the read-back comes after this
    // call.
    check(zip_close(archive) == 0, "close");

    // Reopened for reading; the stat gives the archive's full length, so one read fills the
    // string.
    check(zip_source_open(buffer) == 0, "reopen");
    zip_stat_t stat;
    zip_stat_init(&stat);
    check(zip_source_stat(buffer, &stat) == 0, "size");
    std::string bytes(stat.size, '\0');
    check(zip_source_read(buffer, bytes.data(), bytes.size()) == static_cast<zip_int64_t>(bytes.size()), "read");
    zip_source_close(buffer);
    zip_source_free(buffer);
    return bytes;
}

// Needs an entry stored without compression or encryption, so its bytes appear literally; the
// first match is changed. For "hello" found at 100, byte 102 ('l') is XORed with 0x5A. Empty
// content throws.
std::string damage_entry_data(std::string zip, std::string_view stored_content) {
    const std::size_t at = zip.find(stored_content);
    check(at != std::string::npos && !stored_content.empty(), "stored content not found");
    zip[at + stored_content.size() / 2] ^= 0x5A;
    return zip;
}

// Scans every offset for the local and central signatures followed by the name's length and bytes.
// For "a.txt" the local header has 5 at +26 and the name at +30, and its size goes to +22.
std::string set_recorded_size(std::string zip, std::string_view name, std::uint32_t size) {
    // Local header: signature, then the name length at 26 and the name at 30; its size field is at 22.
    // Central header: the name length at 28 and the name at 46; its size field is at 24.
    int patched = 0;
    for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
        if (std::memcmp(zip.data() + at, "PK\x03\x04", 4) == 0 && get_u16(zip, at + 26) == name.size() &&
            zip.compare(at + 30, name.size(), name) == 0) {
            put_u32(zip, at + 22, size);
            ++patched;
        } else if (std::memcmp(zip.data() + at, "PK\x01\x02", 4) == 0 && get_u16(zip, at + 28) == name.size() &&
                   zip.compare(at + 46, name.size(), name) == 0) {
            put_u32(zip, at + 24, size);
            ++patched;
        }
    }
    // Exactly two headers must match, one local and one central; no match, or another entry with
    // the same name, throws.
    check(patched == 2, "entry headers not found");
    return zip;
}

}  // namespace velmora::testing
