#include <CLI/CLI.hpp>

#include <cstdio>

#include "ActionUtils.h"
#include "Commands.h"
#include "ParseArguments.h"

namespace {

// What each token stands for, as the gateway fills it or the library computes it.
const char* meaning(ScanToken token) {
    switch (token) {
        case 23: return "envelope sender";
        case 24: return "envelope recipients";
        case 25: return "recipients of the To and Cc headers";
        case 27: return "subject of the message";
        case 28: return "header block of the message";
        case 29: return "current date and time";
        case 31: return "mail id of the original message";
        case 30: return "mail id";
        case 32: return "protocol the message came by";
        case 33: return "name of the rule that matched";
        case 34: return "type of the rule that matched";
        case 35: return "what the scanner detected";
        case 51: return "MIME part the finding is in";
        case 36: return "file name of that part";
        case 50: return "file type of that part";
        case 49: return "size of the message in bytes";
        case 52: return "size of the attachment in bytes";
        case 53: return "number of attachments";
        case 37: return "action taken on the message";
        case 38: return "action taken on the target";
        case 43: return "action taken on the infected part";
        case 39: return "file the quarantine action kept the message in";
        case 40: return "quarantine area";
        case 42: return "virus name";
        case 48: return "host name of the gateway";
        case 21: return "default charset of notifications";
        case 54: return "X-Mail-ID header of the message";
        case 5: return "charset of the message";
    }
    return "";
}

}  // namespace

// Lists the tokens that notification texts, stamps and subject tags may use, one per line
// ("NUMBER<TAB>NAME<TAB>MEANING"), in the order of the library's token table. The number or the
// name presets a token with `scan --token`.
int runTokensCommand(int argc, char** argv) {
    CLI::App app{"List the tokens usable in notification texts, stamps and subject tags", "filteraction tokens"};
    app.footer("Each line: number, name, meaning. `scan --token 42=EICAR` and `--token VIRUSNAME=EICAR` preset one.");
    int status = 0;
    if (!parseArguments(app, argc, argv, "tokens", status)) return status;
    for (const ActionUtils::_tag_tok_str* t = ActionUtils::getTokenNames(); t->name[0] != '\0'; ++t) {
        std::printf("%u\t%s\t%s\n", static_cast<unsigned>(t->token), t->name, meaning(t->token));
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
