#pragma once
// One message as an MTA hands it over the milter protocol, and the differences between it and
// the message the rules left, in the terms the protocol can apply. Plain data and functions: no
// libmilter here, so the differences are tested without an MTA.
#include <cstddef>
#include <string>
#include <vector>

namespace gw {
namespace milter {

struct HeaderField {
    std::string name;
    std::string value;  // as the protocol carries it: no space after the colon, folds as "\n" + blank
};

// What one milter connection collects for its current message. Owned by that connection's
// session; only the libmilter thread serving the connection touches it.
class CollectedMessage {
public:
    explicit CollectedMessage(size_t limit) : _limit(limit) {}

    void begin(const std::string& sender);
    void addRecipient(const std::string& recipient);
    // False once the message passed the size limit: from then on nothing more is kept.
    bool addHeader(const std::string& name, const std::string& value);
    bool addBody(const char* data, size_t length);
    // Gives back the room of the collected message (a large body's stays otherwise until the
    // connection's next message); the envelope and size are kept.
    void release();

    bool oversize() const { return _oversize; }
    size_t size() const { return _size; }
    const std::string& sender() const { return _sender; }
    const std::vector<std::string>& recipients() const { return _recipients; }
    const std::vector<std::string>& rawRecipients() const { return _rawRecipients; }
    const std::vector<HeaderField>& headers() const { return _headers; }
    const std::string& body() const { return _body; }

    // The message as RFC 5322 text with CRLF line ends.
    std::string bytes() const;

private:
    bool grow(size_t n);

    size_t _limit;
    size_t _size = 0;
    bool _oversize = false;
    std::string _sender;
    std::vector<std::string> _recipients;     // without angle brackets
    std::vector<std::string> _rawRecipients;  // as the MTA gave them, for removing one
    std::vector<HeaderField> _headers;
    std::string _body;
};

// The address inside "<...>", or the text itself.
std::string stripAngles(const std::string& address);

// Splits message text into its header fields (in protocol form) and body (CRLF line ends).
void splitMessage(const std::string& bytes, std::vector<HeaderField>& headers, std::string& body);

struct HeaderEdit {
    enum Kind { Change, Remove, Insert, Append } kind = Change;
    std::string name;
    int index = 0;  // Change/Remove: 1-based among fields of that name; Insert: position from the top
    std::string value;
};

struct MessageEdits {
    std::vector<HeaderEdit> headers;  // in the order to apply them
    bool replaceBody = false;
    std::string body;
    std::vector<std::string> addRecipients;
    std::vector<std::string> removeRecipients;  // as the MTA gave them
    bool empty() const {
        return headers.empty() && !replaceBody && addRecipients.empty() && removeRecipients.empty();
    }
};

// What turns the collected message into `finalBytes` with `finalRecipients`. Header values are
// compared unfolded with runs of blanks as one, so a field the rules did not touch but the writer
// refolded is left alone. Changes come first, then removals from the last field of a name
// upwards (so earlier indexes still hold), then additions.
MessageEdits diffMessage(const CollectedMessage& before, const std::string& finalBytes,
                         const std::vector<std::string>& finalRecipients);

}  // namespace milter
}  // namespace gw
