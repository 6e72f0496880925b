#pragma once
// The facts a rule reads from a part's file name: the name as stored and as a mail program shows
// it, and its extensions.
//
// A name can hide its real type behind Unicode direction controls: stored as
// "invoice<U+202E>fdp.exe", it is shown as "invoiceexe.pdf", yet it opens as an .exe. The
// extensions are therefore taken from the stored order (what the receiving system acts on) with
// the controls left out, and the displayed form is kept beside them for reports. Trailing dots
// and blanks, which the receiving system drops, are dropped before the extensions are read:
// "x.exe." and "x.exe " are .exe files.
#include <string>
#include <vector>

namespace gw {

struct AttachmentName {
    std::string stored;              // UTF-8, as the part names it (controls included)
    std::string bare;                // the stored name without direction controls: what is opened
    std::string displayed;           // UTF-8, in the visual order a left-to-right program shows, controls removed
    bool directionControls = false;  // the stored name holds bidi controls (U+202E and its kin)
    // Every extension, first to last, as written: "invoice.pdf.exe" gives "pdf", "exe". The
    // part before the first dot is the base name, not an extension; a name that starts with a
    // dot (".exe") has an empty base name. A directory part ("C:\\x\\a.exe") is left out first.
    std::vector<std::string> extensions;
    std::string lastExtension() const { return extensions.empty() ? std::string() : extensions.back(); }
};

// The facts of `utf8` (bytes that are not UTF-8 are carried as they are; the displayed form then
// equals the stored one).
AttachmentName readAttachmentName(const std::string& utf8);

// Whether `codePoint` is a Unicode bidirectional formatting character (LRM, RLM, ALM, the
// embeddings, overrides and isolates).
bool isDirectionControl(int codePoint);

}  // namespace gw
