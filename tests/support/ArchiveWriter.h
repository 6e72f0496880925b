#pragma once
// Archives made in memory with libarchive's writer, for the tests and benchmarks of archive
// inspection: the decoded bytes an attachment would carry. A writer that refuses (an option
// this libarchive lacks) throws with its reason, which fails the test that asked.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace archivetest {

struct Entry {
    std::string name;
    std::string data;
    std::uint64_t zeros = 0;  // written after `data`, a block at a time: a bomb costs no memory
};

struct Format {
    const char* format = "zip";        // archive_write_set_format_by_name: zip, 7zip, pax, raw
    const char* filter = nullptr;      // gzip, bzip2, xz; none when null
    const char* options = nullptr;     // archive_write_set_options ("zip:encryption=zipcrypt")
    const char* passphrase = nullptr;  // for an encrypting option
};

namespace detail {
struct WriterFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
inline la_ssize_t append(struct archive*, void* user, const void* buf, size_t n) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
}
inline void check(struct archive* a, int rc, const char* step) {
    if (rc < ARCHIVE_WARN) {
        const char* text = archive_error_string(a);
        throw std::runtime_error(std::string(step) + ": " + (text ? text : "failed"));
    }
}
}  // namespace detail

inline std::string makeArchive(const std::vector<Entry>& entries, const Format& f = Format()) {
    std::string out;
    std::unique_ptr<struct archive, detail::WriterFree> owned(archive_write_new());
    struct archive* a = owned.get();
    detail::check(a, archive_write_set_format_by_name(a, f.format), "format");
    if (f.filter) detail::check(a, archive_write_add_filter_by_name(a, f.filter), "filter");
    if (f.passphrase) detail::check(a, archive_write_set_passphrase(a, f.passphrase), "passphrase");
    if (f.options) detail::check(a, archive_write_set_options(a, f.options), "options");
    detail::check(a, archive_write_set_bytes_in_last_block(a, 1), "block");
    detail::check(a, archive_write_open(a, &out, nullptr, detail::append, nullptr), "open");
    const std::string zeros(1 << 20, '\0');
    for (const Entry& e : entries) {
        std::unique_ptr<struct archive_entry, detail::EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size() + e.zeros));
        detail::check(a, archive_write_header(a, entry.get()), "header");
        if (!e.data.empty() && archive_write_data(a, e.data.data(), e.data.size()) < 0) detail::check(a, ARCHIVE_FATAL, "data");
        for (std::uint64_t left = e.zeros; left > 0;) {
            size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, zeros.size()));
            if (archive_write_data(a, zeros.data(), n) < 0) detail::check(a, ARCHIVE_FATAL, "data");
            left -= n;
        }
        detail::check(a, archive_write_finish_entry(a), "finish entry");
    }
    detail::check(a, archive_write_close(a), "close");
    return out;
}

}  // namespace archivetest
