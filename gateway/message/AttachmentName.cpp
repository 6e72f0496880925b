// File-name facts (AttachmentName.h). The displayed form comes from ICU's implementation of the
// Unicode bidirectional algorithm, with a left-to-right paragraph as most mail programs lay
// out an attachment list.
#include "AttachmentName.h"

#include <unicode/ubidi.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace gw {
namespace {

bool isAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// `s` without its direction controls; false when `s` is not UTF-8 (its bad bytes are then
// carried over as they are).
bool withoutControls(const std::string& s, std::string& out, bool& had) {
    out.clear();
    had = false;
    if (s.size() > static_cast<size_t>(INT32_MAX)) {
        out = s;
        return false;
    }
    bool valid = true;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < n;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) {
            valid = false;
        } else if (isDirectionControl(c)) {
            had = true;
            continue;
        }
        out.append(s, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
    return valid;
}

struct BidiClose {
    void operator()(UBiDi* b) const { ubidi_close(b); }
};

// The visual order of `utf8` (valid UTF-8), controls removed; `utf8` itself when ICU fails.
std::string visualOrder(const std::string& utf8) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length16 = 0;
    u_strFromUTF8(nullptr, 0, &length16, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return utf8;
    std::u16string logical(static_cast<size_t>(length16), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(&logical[0]), length16, nullptr, utf8.data(),
                  static_cast<int32_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return utf8;

    std::unique_ptr<UBiDi, BidiClose> bidi(ubidi_openSized(length16, 0, &status));
    if (!bidi || U_FAILURE(status)) return utf8;
    ubidi_setPara(bidi.get(), reinterpret_cast<const UChar*>(logical.data()), length16, static_cast<UBiDiLevel>(0), nullptr, &status);
    if (U_FAILURE(status)) return utf8;
    // Removing controls only shortens the text.
    std::u16string visual(static_cast<size_t>(length16) + 1, u'\0');
    const int32_t written = ubidi_writeReordered(bidi.get(), reinterpret_cast<UChar*>(&visual[0]), length16 + 1,
                                                 UBIDI_DO_MIRRORING | UBIDI_REMOVE_BIDI_CONTROLS, &status);
    if (U_FAILURE(status)) return utf8;
    visual.resize(static_cast<size_t>(written));

    std::string out;
    int32_t length8 = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &length8, reinterpret_cast<const UChar*>(visual.data()), written, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return utf8;
    out.resize(static_cast<size_t>(length8));
    status = U_ZERO_ERROR;
    u_strToUTF8(&out[0], length8, nullptr, reinterpret_cast<const UChar*>(visual.data()), written, &status);
    if (U_FAILURE(status)) return utf8;
    return out;
}

std::vector<std::string> extensionsOf(std::string name) {
    // What the receiving system drops from the end of a name.
    while (!name.empty() && (name.back() == '.' || name.back() == ' ' || name.back() == '\t')) name.pop_back();
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    std::vector<std::string> out;
    size_t dot = name.find('.');
    while (dot != std::string::npos) {
        const size_t next = name.find('.', dot + 1);
        std::string ext = name.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
        if (!ext.empty()) out.push_back(std::move(ext));
        dot = next;
    }
    return out;
}

}  // namespace

bool isDirectionControl(int c) {
    return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

AttachmentName readAttachmentName(const std::string& utf8) {
    AttachmentName n;
    n.stored = utf8;
    std::string bare;
    const bool valid = withoutControls(utf8, bare, n.directionControls);
    n.extensions = extensionsOf(bare);
    n.bare = bare;
    n.displayed = (!valid || isAscii(utf8)) ? utf8 : visualOrder(utf8);
    return n;
}

}  // namespace gw
