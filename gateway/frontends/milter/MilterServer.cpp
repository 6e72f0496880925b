// The milter front end: it collects what the MTA hands over, runs the one message path with the
// MTA as the deliverer, and answers with what that path decided. Nothing is decided here:
//   returned  -> the differences (headers, body, recipients), then accept;
//   consumed  -> discard, answered only after the adapter's write or send has completed;
//   beyond a limit -> the MTA's hold queue, or 5xx when [milter] on_limit = reject (never 4xx:
//                     the same message would only come back and be refused again);
//   otherwise -> tempfail, or the MTA's hold queue when [milter] on_failure = hold.
// A message this end cannot finish (an edit the MTA refuses, an exception) gets the failure
// answer too, so the MTA keeps it.
//
// Threads: libmilter serves each connection on its own thread. The session of a connection is
// touched only by that thread. The server state below is written once before smfi_main and only
// read afterwards; the count of messages in progress has its own mutex.
#include "MilterServer.h"

#include <libmilter/mfapi.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <signal.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ClamdClient.h"
#include "LiveNamedObjects.h"
#include "MessageProcessor.h"
#include "MilterMessage.h"
#include "MilterStop.h"
#include "SafeText.h"
#include "ScanReport.h"
#include "SpoolFiles.h"
#include "SpoolSweeper.h"

namespace gw {
namespace milter {
namespace {

// Postfix and Sendmail accept up to 64 KB per body chunk.
constexpr size_t kBodyChunk = 65535;
// From this size on, the memory a message took is given back to the kernel once it is answered.
// Each connection's thread allocates from its own malloc arena, and glibc returns the freed room
// of those arenas only by chance: a burst of large messages on several connections would keep
// its peak resident for good.
constexpr size_t kLargeMessage = 1u << 20;

struct ServerState {
    HostContext* host = nullptr;
    std::shared_ptr<const RuleSet> rules;
    SessionNeeds needs;     // the session macros some rule reads
    bool virusRules = false;  // some rule tests "virus": no message may pass unscanned
    std::string eomMacros;  // what is asked for at the end of each message
    MilterSettings settings;

    const LiveNamedObjects* live = nullptr;  // the named objects each message starts with

    std::mutex busyMutex;
    std::condition_variable idle;
    unsigned busy = 0;  // end-of-message handlers running
};

// Set once by runMilter before smfi_main starts any thread.
ServerState* g_state = nullptr;

// Counts a running end-of-message handler, so a stop waits for it.
class BusyScope {
public:
    BusyScope() {
        std::lock_guard<std::mutex> lock(g_state->busyMutex);
        ++g_state->busy;
    }
    ~BusyScope() {
        std::lock_guard<std::mutex> lock(g_state->busyMutex);
        if (--g_state->busy == 0) g_state->idle.notify_all();
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
};

// One connection. Created at the first MAIL FROM, handed to libmilter as the connection's
// private pointer, and deleted in the close callback (which libmilter calls for every
// connection, however it ends).
struct Session {
    explicit Session(size_t limit) : message(limit) {}
    CollectedMessage message;
    bool oversizeLogged = false;
};

Session* session(SMFICTX* ctx) { return static_cast<Session*>(smfi_getpriv(ctx)); }

void logLine(int level, const std::string& text) {
    if (g_state->host->log.level >= level) g_state->host->log.log(level, "%s", text.c_str());
}

std::string macro(SMFICTX* ctx, const char* name) {
    const char* v = smfi_getsymval(ctx, const_cast<char*>(name));
    return v != nullptr ? v : std::string();
}

// The macros asked for at the end of the message: the queue id, and the session values only
// when a rule reads them, so an MTA is never asked for what nobody looks at. Postfix evaluates
// a session macro at whichever stage it is asked for.
std::string endOfMessageMacros(const SessionNeeds& needs) {
    std::string macros = "{i}";
    if (needs.clientAddress) macros += " {client_addr}";
    if (needs.authenticatedUser) macros += " {auth_authen}";
    if (needs.daemonName) macros += " {daemon_name}";
    return macros;
}

// The session as the MTA's macros tell it, for the values some rule reads. A client address or
// daemon name the MTA does not send stays unknown. {auth_authen} is different: Postfix and
// Sendmail define it only for a client that authenticated, so its absence means "not
// authenticated". A value that is no address or holds control characters is not used.
SmtpSession sessionFromMacros(SMFICTX* ctx, const std::string& id) {
    SmtpSession session;
    const SessionNeeds& needs = g_state->needs;
    auto take = [&](bool needed, const char* name, std::string& value, bool& known, bool absentIsEmpty) {
        if (!needed) return;
        const char* v = smfi_getsymval(ctx, const_cast<char*>(name));
        if (v == nullptr && !absentIsEmpty) return;
        value = v != nullptr ? v : "";
        known = true;
    };
    take(needs.clientAddress, "{client_addr}", session.clientAddress, session.clientAddressKnown, false);
    take(needs.authenticatedUser, "{auth_authen}", session.saslUsername, session.saslUsernameKnown, true);
    take(needs.daemonName, "{daemon_name}", session.daemonName, session.daemonNameKnown, false);
    std::string why;
    if (!checkSmtpSession(session, why, true)) {
        logLine(1, (id.empty() ? std::string("-") : visible(id)) + ": milter: session macros not used: " + why);
        return SmtpSession();
    }
    return session;
}

unsigned long actionFlags() {
    unsigned long flags = SMFIF_ADDHDRS | SMFIF_CHGHDRS | SMFIF_CHGBODY | SMFIF_ADDRCPT | SMFIF_DELRCPT;
    if (g_state->settings.holdOnFailure || !g_state->settings.rejectOnLimit || g_state->host->scanner.holdOnFailure) {
        flags |= SMFIF_QUARANTINE;
    }
    return flags;
}

sfsistat onNegotiate(SMFICTX* ctx, unsigned long f0, unsigned long f1, unsigned long, unsigned long,
                     unsigned long* pf0, unsigned long* pf1, unsigned long* pf2, unsigned long* pf3) {
    unsigned long want = actionFlags();
    if ((f0 & want) != want) {
        // The MTA could not carry out what the rules decide: better it uses its default action.
        logLine(1, "milter: the MTA does not offer the actions needed; refusing the connection");
        return SMFIS_REJECT;
    }
    if ((f0 & SMFIF_SETSYMLIST) != 0) want |= SMFIF_SETSYMLIST;
    *pf0 = want;
    // Only the steps with a callback: no connect, HELO, DATA, end-of-header or unknown commands.
    *pf1 = f1 & (SMFIP_NOCONNECT | SMFIP_NOHELO | SMFIP_NODATA | SMFIP_NOEOH | SMFIP_NOUNKNOWN);
    *pf2 = 0;
    *pf3 = 0;
    if ((want & SMFIF_SETSYMLIST) != 0) {
        smfi_setsymlist(ctx, SMFIM_EOM, const_cast<char*>(g_state->eomMacros.c_str()));
        // No macros are read at MAIL and RCPT: asking for none spares the MTA a macro packet
        // before each of those commands, which loopback TCP would delay by an ACK round each.
        smfi_setsymlist(ctx, SMFIM_ENVFROM, const_cast<char*>("{fa_unused}"));
        smfi_setsymlist(ctx, SMFIM_ENVRCPT, const_cast<char*>("{fa_unused}"));
    }
    return SMFIS_CONTINUE;
}

sfsistat onEnvFrom(SMFICTX* ctx, char** argv) {
    Session* s = session(ctx);
    if (s == nullptr) {
        auto owned = std::make_unique<Session>(g_state->settings.maxMessageSize);
        if (smfi_setpriv(ctx, owned.get()) != MI_SUCCESS) return SMFIS_TEMPFAIL;
        s = owned.release();  // libmilter holds it until onClose
    }
    s->message.begin(argv != nullptr && argv[0] != nullptr ? argv[0] : "");
    s->oversizeLogged = false;
    return SMFIS_CONTINUE;
}

sfsistat onEnvRcpt(SMFICTX* ctx, char** argv) {
    Session* s = session(ctx);
    if (s == nullptr) return SMFIS_TEMPFAIL;
    if (argv != nullptr && argv[0] != nullptr) s->message.addRecipient(argv[0]);
    return SMFIS_CONTINUE;
}

// A message over the size limit passes unchanged, with one line saying so; unless a rule tests
// viruses: then it is answered at its end as a message beyond a limit (on_limit), since passing
// it would let the largest mail through unscanned. What comes after the limit is not kept.
sfsistat passOversize(SMFICTX* ctx, Session* s) {
    if (g_state->virusRules) return SMFIS_CONTINUE;
    if (!s->oversizeLogged) {
        s->oversizeLogged = true;
        std::string id = macro(ctx, "i");
        logLine(1, (id.empty() ? std::string("-") : visible(id)) + ": milter: message over [milter] max_message_size (" +
                       std::to_string(g_state->settings.maxMessageSize) + " bytes), accepted unchanged");
    }
    return SMFIS_ACCEPT;
}

sfsistat onHeader(SMFICTX* ctx, char* name, char* value) {
    Session* s = session(ctx);
    if (s == nullptr) return SMFIS_TEMPFAIL;
    if (!s->message.addHeader(name ? name : "", value ? value : "")) return passOversize(ctx, s);
    return SMFIS_CONTINUE;
}

sfsistat onBody(SMFICTX* ctx, unsigned char* data, size_t length) {
    Session* s = session(ctx);
    if (s == nullptr) return SMFIS_TEMPFAIL;
    if (!s->message.addBody(reinterpret_cast<const char*>(data), length)) return passOversize(ctx, s);
    return SMFIS_CONTINUE;
}

// The failure answer: the MTA keeps the message (its queue retries, or its hold queue). A virus
// scanner that gave no verdict is answered as [scanner] on_failure says, anything else as
// [milter] on_failure.
sfsistat keepInMta(SMFICTX* ctx, const MessageOutcome& out) {
    std::string reason = visible(out.reason.empty() ? std::string("processing failed") : out.reason);
    if (reason.size() > 200) reason.resize(200);
    const bool hold = out.scannerFailed ? g_state->host->scanner.holdOnFailure : g_state->settings.holdOnFailure;
    if (hold &&
        smfi_quarantine(ctx, const_cast<char*>(("filteraction: " + reason).c_str())) == MI_SUCCESS) {
        return SMFIS_ACCEPT;
    }
    // The reason stays in our log: the client learns only that it should retry.
    smfi_setreply(ctx, const_cast<char*>("451"), const_cast<char*>("4.3.0"),
                  const_cast<char*>("Message could not be processed, try again later"));
    return SMFIS_TEMPFAIL;
}

// The answer to a message beyond a limit: held by the MTA, or refused for good. If the MTA will
// not hold it, it is refused: the sender learns of it, which a tempfail would only put off.
sfsistat answerLimit(SMFICTX* ctx, const MessageOutcome& out) {
    std::string reason = visible(out.reason);
    if (reason.size() > 200) reason.resize(200);
    if (!g_state->settings.rejectOnLimit &&
        smfi_quarantine(ctx, const_cast<char*>(("filteraction: " + reason).c_str())) == MI_SUCCESS) {
        return SMFIS_ACCEPT;
    }
    // The reply names the limit; its text holds no '%', which libmilter would take as a format.
    std::string reply = "Message refused: " + reason;
    for (char& c : reply)
        if (c == '%') c = ' ';
    smfi_setreply(ctx, const_cast<char*>("554"), const_cast<char*>("5.6.0"), const_cast<char*>(reply.c_str()));
    return SMFIS_REJECT;
}

char* text(const std::string& s) { return const_cast<char*>(s.c_str()); }

// Applies every edit; false at the first the MTA refuses.
bool applyEdits(SMFICTX* ctx, const MessageEdits& edits, std::string& failed) {
    for (const auto& e : edits.headers) {
        int rc = MI_FAILURE;
        switch (e.kind) {
            case HeaderEdit::Change: rc = smfi_chgheader(ctx, text(e.name), e.index, text(e.value)); break;
            case HeaderEdit::Remove: rc = smfi_chgheader(ctx, text(e.name), e.index, nullptr); break;
            case HeaderEdit::Insert: rc = smfi_insheader(ctx, e.index, text(e.name), text(e.value)); break;
            case HeaderEdit::Append: rc = smfi_addheader(ctx, text(e.name), text(e.value)); break;
        }
        if (rc != MI_SUCCESS) {
            failed = "header " + visible(e.name);
            return false;
        }
    }
    if (edits.replaceBody) {
        const std::string& body = edits.body;
        // An empty body is replaced by one empty chunk.
        size_t at = 0;
        do {
            size_t n = std::min(kBodyChunk, body.size() - at);
            if (smfi_replacebody(ctx, reinterpret_cast<unsigned char*>(const_cast<char*>(body.data() + at)),
                                 static_cast<int>(n)) != MI_SUCCESS) {
                failed = "body";
                return false;
            }
            at += n;
        } while (at < body.size());
    }
    for (const auto& r : edits.addRecipients) {
        if (smfi_addrcpt(ctx, text("<" + r + ">")) != MI_SUCCESS) {
            failed = "recipient " + visible(r);
            return false;
        }
    }
    for (const auto& r : edits.removeRecipients) {
        if (smfi_delrcpt(ctx, text(r)) != MI_SUCCESS) {
            failed = "recipient " + visible(r);
            return false;
        }
    }
    return true;
}

void writeReport(const MessageOutcome& out) {
    const std::string& dir = g_state->settings.reportDir;
    if (dir.empty() || !isQueueId(out.queueId)) return;
    std::string path = dir + "/" + out.queueId + ".json";
    if (!writeFileAtomically(path, reportText(out), g_state->host->files).ok()) {
        logLine(1, out.queueId + ": milter: cannot write report path=" + visible(path));
    }
}

sfsistat finishMessage(SMFICTX* ctx, Session& s) {
    ScanRequest request;
    request.rules = g_state->rules;
    static const auto mta = std::make_shared<const MtaFinisher>();
    request.finisher = mta;
    request.envelopeFromHeaders = false;  // the MTA's envelope, a null sender included
    request.envelope = {s.message.sender(), s.message.recipients()};
    ScanInput input;
    request.mtaQueueId = macro(ctx, "i");
    if (g_state->needs.any()) request.session = sessionFromMacros(ctx, request.mtaQueueId);
    input.path = "milter:" + (request.mtaQueueId.empty() ? std::string("-") : request.mtaQueueId);
    input.bytes = s.message.bytes();

    HostServices services{g_state->host->spool, g_state->host->namedObjects, &g_state->host->log, g_state->live,
                          &g_state->host->limits, g_state->host->files,
                          &g_state->host->archiveLimits, &g_state->host->scanner};
    MessageOutcome out = processMessage(request, input, services);
    writeReport(out);

    if (out.fate == Fate::Consumed) return SMFIS_DISCARD;
    if (!out.limit.empty()) return answerLimit(ctx, out);
    if (out.fate != Fate::Returned) return keepInMta(ctx, out);
    MessageEdits edits = diffMessage(s.message, out.message, out.finalRecipients);
    std::string failed;
    if (!applyEdits(ctx, edits, failed)) {
        out.reason = "the MTA refused the change of " + failed;
        logLine(1, out.queueId + ": milter: " + out.reason);
        return keepInMta(ctx, out);
    }
    return SMFIS_ACCEPT;
}

sfsistat onEom(SMFICTX* ctx) {
    Session* s = session(ctx);
    if (s == nullptr) return SMFIS_TEMPFAIL;
    if (s->message.oversize() && !g_state->virusRules) return passOversize(ctx, s);
    if (s->message.oversize()) {
        MessageOutcome out;
        out.limit = "max_message_size";
        out.reason = "over [milter] max_message_size (" + std::to_string(g_state->settings.maxMessageSize) +
                     " bytes): cannot be scanned for viruses";
        const std::string id = macro(ctx, "i");
        logLine(1, (id.empty() ? std::string("-") : visible(id)) + ": milter: message " + out.reason);
        s->message.begin("");
        return answerLimit(ctx, out);
    }
    BusyScope busy;
    sfsistat answer;
    try {
        answer = finishMessage(ctx, *s);
    } catch (...) {
        // Only allocation failure gets here (processMessage keeps its own faults): the MTA keeps it.
        MessageOutcome out;
        out.reason = "out of resources";
        answer = keepInMta(ctx, out);
    }
    s->message.release();
    if (s->message.size() >= kLargeMessage) malloc_trim(0);
    return answer;
}

sfsistat onAbort(SMFICTX* ctx) {
    Session* s = session(ctx);
    if (s != nullptr) s->message.begin("");
    return SMFIS_CONTINUE;
}

sfsistat onClose(SMFICTX* ctx) {
    std::unique_ptr<Session> owned(session(ctx));
    smfi_setpriv(ctx, nullptr);
    return SMFIS_CONTINUE;
}

// libmilter answers a message with several small writes (each edit, then the verdict). With
// Nagle's algorithm on, each one after the first waits for the MTA's delayed ACK, about 40 ms
// per message on loopback. libmilter does not hand out its listening socket (ListenerAddress
// finds it), and Linux passes TCP_NODELAY on to the connections it accepts.
void disableNagleOnListener(const ListenerAddress& listener) {
    if (!listener.found() || !listener.tcp()) return;
    int on = 1;
    setsockopt(listener.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Waits for SIGTERM or SIGINT, or for smfi_main to end on its own. On a stop, smfi_stop runs on
// a thread of its own: it raises libmilter's stop flag and then waits for the listener's lock,
// which the listener holds while it waits for a connection. Meanwhile the listener is woken
// every 50 ms until smfi_main has returned: a wake that comes before the flag is raised only
// costs the listener one more turn. True when a signal asked for the stop.
bool waitForStop(int stopPipe, const ListenerAddress& listener, const std::atomic<bool>& serverDone) {
    std::thread stopper;
    while (!serverDone) {
        pollfd ready{stopPipe, POLLIN, 0};
        ::poll(&ready, 1, stopper.joinable() ? 50 : -1);
        char bytes[16];
        bool signalled = false;
        while (::read(stopPipe, bytes, sizeof bytes) > 0) signalled = true;
        if (serverDone) break;
        if (signalled && !stopper.joinable()) {
            g_state->host->log.log(2, "milter: stopping");
            stopper = std::thread([] { smfi_stop(); });
        }
        if (stopper.joinable()) listener.wake();
    }
    if (!stopper.joinable()) return false;
    stopper.join();
    return true;
}

}  // namespace

bool runMilter(HostContext& host, std::shared_ptr<const RuleSet> rules, const MilterSettings& settings,
               std::string& error) {
    static ServerState state;
    state.host = &host;
    state.rules = std::move(rules);
    state.needs = sessionNeeds(*state.rules);
    state.virusRules = partNeeds(*state.rules).virus;
    state.eomMacros = endOfMessageMacros(state.needs);
    state.settings = settings;
    g_state = &state;

    struct smfiDesc desc {};
    desc.xxfi_name = const_cast<char*>("filteraction");
    desc.xxfi_version = SMFI_VERSION;
    desc.xxfi_flags = actionFlags() | SMFIF_SETSYMLIST;
    desc.xxfi_envfrom = onEnvFrom;
    desc.xxfi_envrcpt = onEnvRcpt;
    desc.xxfi_header = onHeader;
    desc.xxfi_body = onBody;
    desc.xxfi_eom = onEom;
    desc.xxfi_abort = onAbort;
    desc.xxfi_close = onClose;
    desc.xxfi_negotiate = onNegotiate;

    std::string unixPath;
    if (settings.socket.compare(0, 5, "unix:") == 0 || settings.socket.compare(0, 6, "local:") == 0) {
        // A socket file left by an earlier run would make the bind fail.
        unixPath = settings.socket.substr(settings.socket.find(':') + 1);
        ::unlink(unixPath.c_str());
    }
    if (smfi_setconn(const_cast<char*>(settings.socket.c_str())) != MI_SUCCESS) {
        error = "[milter] socket '" + settings.socket + "' is not accepted";
        return false;
    }
    if (settings.timeout > 0) smfi_settimeout(settings.timeout);
    if (smfi_register(desc) != MI_SUCCESS) {
        error = "libmilter refused the registration";
        return false;
    }
    // Taken before the socket is made: a stop asked for once the MTA can connect is a stop, not
    // a kill by the default action.
    const int stopPipe = stopSignalPipe();
    // The socket file is made with its mode: an MTA that connects between the bind and the
    // chmod below would otherwise meet the umask's mode. The chmod still sets what the umask
    // cannot (bits the process umask had not cleared are cleared here too).
    const mode_t oldMask = unixPath.empty() ? 0 : ::umask(~settings.socketMode & 0777);
    const bool opened = smfi_opensocket(true) == MI_SUCCESS;
    if (!unixPath.empty()) ::umask(oldMask);
    if (!opened) {
        error = "cannot listen on [milter] socket '" + settings.socket + "'";
        return false;
    }
    if (!unixPath.empty() && ::chmod(unixPath.c_str(), settings.socketMode) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", settings.socketMode);
        error = "cannot set [milter] socket_mode " + std::string(mode) + " on '" + unixPath + "': " + std::strerror(errno);
        return false;
    }
    const ListenerAddress listener = ListenerAddress::find();
    disableNagleOnListener(listener);

    // SIGHUP reloads the named objects; SIGTERM and SIGINT stop (MilterStop.h says why they are
    // not left to libmilter). libmilter's own signal thread, started by smfi_main, waits for
    // all three and stops on each; smfi_main blocks them in its thread. So smfi_main runs on a
    // thread of its own, and this thread keeps the three open with handlers: the kernel gives a
    // signal sent to the process to its first thread when that thread accepts it. Without the
    // stop pipe, SIGTERM and SIGINT are blocked here and left to libmilter.
    if (stopPipe < 0) {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    }
    LiveNamedObjects live(host.storePath, &host.log);
    live.seed(std::move(host.namedObjects), host.storeChangeCount);
    if (!host.storePath.empty() && !live.startWatching(host.storeReload, error)) return false;
    state.live = &live;
    // A scan killed beside the milter leaves committed messages staged: placed at this interval.
    SpoolSweeper sweeper(host.spool, host.log, settings.recoveryInterval);
    host.log.log(2, "milter: listening on %s", visible(settings.socket).c_str());
    // clamd may come up after us (its signatures take a while to load): said at once, not fatal.
    if (state.virusRules) {
        const Status up = ClamdClient(host.scanner).ping();
        if (!up.ok()) {
            host.log.log(1, "milter: %s; until it answers, mail for rules on viruses is answered as [scanner] on_failure says",
                         up.text().c_str());
        }
    }
    int rc = MI_FAILURE;
    std::atomic<bool> serverDone{false};
    std::thread server([&rc, &serverDone, stopPipe] {
        rc = smfi_main();
        serverDone = true;
        if (stopPipe >= 0) pokeStopSignalPipe();
    });
    const bool asked = stopPipe >= 0 && waitForStop(stopPipe, listener, serverDone);
    server.join();
    // smfi_main returns once stopped; a message whose end is being handled still finishes.
    std::unique_lock<std::mutex> lock(state.busyMutex);
    state.idle.wait(lock, [] { return state.busy == 0; });
    state.live = nullptr;
    host.log.log(2, "milter: stopped");
    // A stop that comes while smfi_main is still starting makes libmilter open its socket
    // again, which fails for a unix socket it could not remove: stopped as asked all the same.
    if (rc != MI_SUCCESS && !asked) {
        error = "libmilter stopped with an error";
        return false;
    }
    return true;
}

}  // namespace milter
}  // namespace gw
