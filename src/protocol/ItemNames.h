// Item names as modern clients see and send them. Files keep the bytes they have on disk:
// what old clients sent (CP932 in practice, MacRoman from some), or UTF-8 put there by the
// operator or by a modern client. A modern client is shown every name in UTF-8 and names items
// back by that text; old clients see and send the stored bytes.
//
// The modern form of a stored name is
//   1. the name itself when it is well-formed UTF-8 (ASCII is);
//   2. else its CP932 reading, when it reads as CP932 and that text encodes back to the same
//      bytes;
//   3. else its MacRoman reading (every byte has one).
// UTF-8 comes first so that a modern client's own names come back as typed: "é" in UTF-8 is
// also two half-width katakana in CP932. A CP932 name whose bytes happen to be UTF-8 as well
// (only short runs of half-width katakana can be) is shown by its UTF-8 reading, and reached
// by it too.
//
// A name a modern client sends is read as its text (UTF-8 when valid, else MacRoman) and
// stored as its CP932 form when CP932 holds every character, the form is a valid item name and
// its modern form is that text again; else as the UTF-8 text itself. So a new name's modern
// form is always what the client typed, and old clients see the name as they would have written
// it whenever CP932 can hold it.
//
// A name that must exist may be stored in any of the three forms: storedNameCandidates lists
// the stored names whose modern form is the text sent, and every stored name that is a valid
// item name is among the candidates of its own modern form. ASCII never changes, so a name
// that is "", ".", "..", holds "/" or NUL or begins with ".Trash" is just as invalid in every
// form; nothing is ever cut.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// How a client sees item names: the stored bytes, or their modern form.
enum class NameForm { Stored, Modern };

// The name a modern client is shown for a stored one.
std::string modernName(std::string_view stored);

// stored as a client of form sees it.
std::string shownName(std::string_view stored, NameForm form);

// The stored name for a new item that a modern client names sent.
std::string storedName(std::string_view sent);

// The stored names a modern client's sent name may mean, in the order to try them:
// storedName(sent) first, then the other forms with the same modern form; only valid item
// names, none twice. Empty when sent is no valid item name in any form.
std::vector<std::string> storedNameCandidates(std::string_view sent);
