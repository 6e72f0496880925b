#pragma once
#include <string>
#include <vector>

#include "HeaderBlock.h"

namespace gw {

// The message arguments of `filteraction scan`: every one is checked before anything runs, and
// each is read only when its turn comes, so a large batch needs memory for the messages in
// progress only. "-" stands for one message on standard input, which can be read once only and
// is therefore read while it is checked.

// The name standard input goes by among the message arguments.
extern const char* const kStdinInput;

// Checks that `path` is a regular file (or "-") that can be opened, is not empty and begins
// with a header block. `bytes` receives the whole of standard input for "-" and stays empty
// otherwise. False with a one-line reason ("cannot read 'x.eml': Permission denied",
// "'dir' is not a regular file", "'x.eml' is empty", "'x.eml' has no header block").
bool checkInput(const std::string& path, std::string& bytes, std::string& error);

// Reads the whole of standard input, whatever it holds (scan --pipe judges the bytes itself).
// False only when reading fails, with the system's reason.
bool readStandardInput(std::string& bytes, std::string& error);

// Reads a checked file whole. False with a one-line reason that includes the system's.
bool readInput(const std::string& path, std::string& bytes, std::string& error);


// The --out file of each input (index for index): "<dir>/<name>.eml", where <name> is the
// input's base name without its extension, made safe as a file name. Names are given in input
// order; an input whose name is taken, in this batch or already in `dir` (its .eml or .json),
// becomes "<name>-2", "<name>-3", ... so that no output replaces another.
std::vector<std::string> outputNames(const std::string& dir, const std::vector<std::string>& inputs);

}  // namespace gw
