#pragma once
// The reprocessing mark: two header fields on a message's root entity while the host stores or
// sends it, so that the message, when it passes the scanner again, names the rules that already
// acted on it ("X-kolm-reprocess-rules", ids separated by one space) and the kind of action that
// handed it over ("X-kolm-reprocess-type"). Library-internal: no exported header declares them.
//
// After the adapter call the rules field is put back as it was; the type field stays, naming
// the last marking action.
#include <string>

#include "KolmTypes.h"
#include "TokenMap.h"

class OvMsgEntity;

// Places the mark on `root`. The caller presets `had` to false and `saved` to the empty text;
// both then record what restoreReprocessMark must put back. False only for a null `root`.
bool placeReprocessMark(KOLM::TokenMap<ScanToken>& tokens, OvMsgEntity* root, bool& had, std::string& saved,
                        const char* type);
// Puts the rules field back as it was before the matching placeReprocessMark.
void restoreReprocessMark(OvMsgEntity* root, bool had, const std::string& saved);

// Ours: the pair as a scope guard, so that the rules field is put back on every path, an adapter
// that throws included. Lives within one takeAction call; `root` is borrowed from the message.
class ReprocessMark {
public:
    ReprocessMark(KOLM::TokenMap<ScanToken>& tokens, OvMsgEntity* root, const char* type)
        : _root(root), _placed(placeReprocessMark(tokens, root, _had, _saved, type)) {}
    ~ReprocessMark() { restore(); }
    ReprocessMark(const ReprocessMark&) = delete;
    ReprocessMark& operator=(const ReprocessMark&) = delete;

    // Whether the mark could go on the message (false: no root entity).
    bool placed() const { return _placed; }
    // Restores now; the destructor then does nothing.
    void restore() noexcept;

private:
    OvMsgEntity* _root;
    bool _had = false;
    std::string _saved;
    bool _placed;
    bool _restored = false;
};
