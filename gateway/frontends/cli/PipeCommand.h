#pragma once
// `filteraction scan --pipe`: the scan command's form for Postfix's pipe(8) content filter.
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "SmtpSession.h"

// The scan command's arguments as the pipe form reads them; `app` tells which options were given.
struct PipeArguments {
    std::string config;
    std::string store;
    std::string sender;
    std::vector<std::string> recipients;  // --to values, then the ones after the options
    gw::SmtpSession session;
};

// True when the scan command line asks for the pipe form (before any "--"), so that even a
// line that does not parse is answered the pipe form's way.
bool wantsPipe(int argc, char** argv);

// The pipe form's arguments with "--name=" (an empty value, as pipe(8) writes "--name=${macro}"
// for a macro without a value) given as "--name" and "": the parser would otherwise take the
// next argument for the value, and a recipient or another option would quietly become it.
std::vector<std::string> pipeArgumentList(int argc, char** argv);

// The exit status the pipe form answers a command line that ends before the message is read: 75,
// even after --help. pipe(8) takes 0 as "delivered", and a HELO name of "--help" given as a
// separate argument must not make the message vanish.
int pipeParseStatus();

// Reads one message from standard input and runs the settings file's rules on it. 0 when the
// gateway has the message (delivered, consumed or held), 75 (EX_TEMPFAIL) in every other case,
// bad settings and bad arguments included, with the reason on stderr: any other status would
// make pipe(8) bounce the message.
int runPipeScan(const CLI::App& app, PipeArguments args);
