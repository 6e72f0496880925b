/*
 * Keeps a message's entities and their lifetime. newEntity puts each entity in _arena, which owns
 * it until the message dies, and adds it to _live, the set owns() checks. retire and removal
 * batches take entities out of _live without freeing them, and endRemovals compacts parents' child
 * lists once. isSigned and isEncrypted test media types across the top-level tree only.
 */
#include "MimeModel.h"
#include "StampInsert.h"

#include <functional>

namespace ovmsg {

MessageImpl::MessageImpl() : _queueId(makeUuid()) { ensureGMime(); }

MessageImpl::~MessageImpl() {
    // Entities drop their GMime references before the buffers those objects point into.
    _arena.clear();
}

EntityImpl* MessageImpl::newEntity(int kind) {
    _arena.push_back(std::make_unique<EntityImpl>(this, kind));
    EntityImpl* e = _arena.back().get();
    _live.insert(e);
    return e;
}

// An explicit stack instead of recursion, so a deep subtree cannot exhaust the call stack; each
// entity is flagged and leaves _live but stays allocated in _arena.
void MessageImpl::retire(EntityImpl* e) {
    std::vector<EntityImpl*> stack{e};
    while (!stack.empty()) {
        EntityImpl* x = stack.back();
        stack.pop_back();
        x->_removed = true;
        _live.erase(x);
        for (EntityImpl* c : x->_children) stack.push_back(c);
    }
}

void MessageImpl::endRemovals() {
    // Only the outermost close compacts: after begin, begin, end the counter is 1 and nothing
    // happens; the next end reaches 0 and compacts. A close with no open batch does nothing. The
    // swap empties _pendingParents before compaction runs.
    if (_removalBatch == 0 || --_removalBatch > 0) return;
    std::vector<EntityImpl*> parents;
    parents.swap(_pendingParents);
    for (EntityImpl* p : parents) compactChildren(p);
}

// A list, not a vector, so earlier c_str pointers stay valid as it grows; asking twice for the
// same text returns the same pointer.
const char* MessageImpl::intern(const std::string& text) const {
    for (const std::string& t : _handedOut)
        if (t == text) return t.c_str();
    _handedOut.push_back(text);
    return _handedOut.back().c_str();
}

// Only -1 names an entity, the root; any other value gives null.
OvMsgEntity* MessageImpl::messageEntity(int which) const { return which == -1 ? _root : nullptr; }

int MessageImpl::insertStamp(int placement, OvMsgResourceLocator* stamp, int maxNesting, const char* srcCharset,
                             const char* dstCharset) {
    if (!stamp) return OVMSG_ERR_INVALID_ARGUMENT;
    return insertStampIntoMessage(*this, placement, *stamp, maxNesting, srcCharset, dstCharset);
}

namespace {

// Visits the entities of the top-level message (not those of enclosed messages).
bool anyTopLevel(const EntityImpl* root, const std::function<bool(const EntityImpl*)>& pred) {
    std::vector<const EntityImpl*> stack{root};
    while (!stack.empty()) {
        const EntityImpl* e = stack.back();
        stack.pop_back();
        if (!e) continue;
        if (pred(e)) return true;
        // A kind-3 entity is itself tested, but its children are not visited.
        if (e->_kind == 3) continue;
        for (const EntityImpl* c : e->_children) stack.push_back(c);
    }
    return false;
}

bool isPkcs7Mime(const std::string& t) { return t == "application/pkcs7-mime" || t == "application/x-pkcs7-mime"; }

std::string smimeType(const EntityImpl* e) {
    std::string v;
    paramRaw(e->contentTypeValue(), "smime-type", v);
    return lowerAscii(v);
}

}  // namespace

bool MessageImpl::isSigned() const {
    return anyTopLevel(_root, [](const EntityImpl* e) {
        std::string t = e->mediaType();
        if (t == "multipart/signed" || t == "application/pkcs7-signature" || t == "application/x-pkcs7-signature")
            return true;
        // smime-type is compared in lower case.
        return isPkcs7Mime(t) && smimeType(e) == "signed-data";
    });
}

bool MessageImpl::isEncrypted() const {
    return anyTopLevel(_root, [](const EntityImpl* e) {
        std::string t = e->mediaType();
        if (t == "multipart/encrypted" || t == "application/pgp-encrypted") return true;
        if (!isPkcs7Mime(t)) return false;
        std::string st = smimeType(e);
        // Without smime-type the PKCS#7 content cannot be told apart: treat it as sealed.
        return st.empty() || st == "enveloped-data" || st == "authenveloped-data";
    });
}

}  // namespace ovmsg
