#pragma once
// The text an HTML part shows, for rules that search the body: markup, comments, scripts and
// style sheets go; tags that break a line (p, br, div, li, tr, td, headings) leave a line break
// so that words on both sides stay apart; character references are resolved. It is not a
// renderer: what it gives is what a regex written for the visible text should find. One pass,
// linear in the input.
#include <string>

namespace gw {

std::string htmlText(const std::string& html);

}  // namespace gw
