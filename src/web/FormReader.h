// The variables a request brings in its query string and its url-encoded body, as the pages
// read them.
#pragma once

#include "web/FormValues.h"

#include <optional>
#include <string>
#include <string_view>

// Adds the url-encoded variables of text ("a=1&b=x+y%21") to values, in the order they stand:
// "+" is a blank and "%" with two hexadecimal digits one byte; a "%" without them stays as it
// is. A piece without "=" is a variable with an empty value; empty pieces and pieces with an
// empty name add nothing. Bytes pass as they are otherwise (the pages read them as UTF-8).
void readUrlEncoded(std::string_view text, FormValues& values);

// A posted text as the wire carries it: CP932, line ends as CR. None when it has no CP932
// form.
std::optional<std::string> wireTextOf(std::string_view utf8);
