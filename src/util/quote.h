// Quoting of texts for messages and log lines: double quotes and backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace tarmesh::quote {

struct Escapes {
  bool double_quote = true;  // write " as \"
  bool backslash = true;     // write \ as double backslash
};

// Appends `text` with every non-printable character escaped: \a \b \t \n \v \f \r
// for the classic controls, \xHH for other bytes below 0x20 and for bytes that
// are not valid UTF-8, \uHHHH or \UHHHHHHHH for other non-printable code points
// (DEL included). Printable characters, non-ASCII ones too, stay as they are;
// double quotes and backslashes are escaped as `escapes` says.
void AppendEscaped(std::string& out, std::string_view text, Escapes escapes = {});

// The text in double quotes with every escape above (the %q form of messages).
std::string Quoted(std::string_view text);

}  // namespace tarmesh::quote
