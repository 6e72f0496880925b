#pragma once
#include <string>
#include <vector>

namespace gw {

// Sends one message over SMTP. `data` may use LF or CRLF line ends; it goes out with CRLF.
// False with a reason when the peer cannot be reached or refuses the message or every recipient.
bool sendSmtp(const std::string& host, unsigned port, const std::string& from,
              const std::vector<std::string>& recipients, const std::string& data, std::string& reason);

// "host", "host:port" or "[v6]:port"; false when the text is not one of those.
bool parseHostPort(const std::string& text, unsigned defaultPort, std::string& host, unsigned& port);

}  // namespace gw
