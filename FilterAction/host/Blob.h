#pragma once
// The field-blob coder of the policy library: turns a key/value map into one setting string and
// back. The handoff, postpone and readdress/bcc settings are stored this way.
//
// Encoding (version 1), human-readable and able to carry any bytes:
//
//     blob1;ip=mail.example.org;port=25
//
//  - the text starts with the marker "blob1";
//  - then, for every entry in the map's order (keys ascending by their bytes), ";", the key,
//    "=" and the value;
//  - inside keys and values, the printable ASCII characters "!" to "~" stand for themselves,
//    except "%", ";" and "="; every other byte (space, control characters, NUL, DEL, every byte
//    of 0x80 and above, and "%", ";", "=") is written as "%" and two upper-case hex digits:
//    "a b;c" is written "a%20b%3Bc";
//  - integers are written in signed decimal without leading zeros or "+" ("-1", "0", "25").
//  - an empty map is written as the marker alone: "blob1".
//
// readBlob accepts exactly what writeBlob writes and nothing else: the marker, keys in strictly
// ascending order (no key twice), "%" only before two upper-case hex digits and only for a byte
// that must be escaped, nothing after the last value. A blob never contains a NUL byte, so it
// can be read up to the terminating NUL of a C text.
#include <map>
#include <string>

class Blob {
public:
    typedef std::map<std::string, std::string> Fields;

    // Parses the text at `cursor` up to its terminating NUL. On success `fields` is replaced by
    // the entries read, `cursor` points at the terminating NUL and the result is true. On failure
    // both are left untouched and the result is false. A null cursor is rejected.
    static bool readBlob(const char*& cursor, Fields& fields);

    // toBlob true: stores `value` under `key` (true unless the key is null).
    // toBlob false: copies the value stored under `key` into `value`; false when the key is
    // null or not in the map, and then `value` is left untouched.
    static bool bindBlobField(Fields& fields, const char* key, std::string& value, bool toBlob);

    // The same for a signed 32-bit integer; reading fails (and leaves `value` untouched) when
    // the stored text is not an integer as writeBlob writes it or lies outside the int range.
    static bool bindBlobField(Fields& fields, const char* key, int& value, bool toBlob);

    // Replaces `out` by the encoding of `fields`.
    static void writeBlob(std::string& out, const Fields& fields);
};
