/*
 * Translates item names between the bytes on disk and the UTF-8 text of modern clients. Both
 * directions rest on modernName: a CP932 or MacRoman form is accepted as a stored name only if
 * modernName turns it back into the text sent, so a name shown and a name sent back meet at the
 * same bytes.
 */
#include "protocol/ItemNames.h"

#include "protocol/Charset.h"
#include "protocol/HLPacket.h"

#include <algorithm>
#include <optional>

std::string modernName(std::string_view stored) {
    if (isValidUtf8(stored))
        return std::string(stored);
    if (auto text = cp932Reading(stored)) {
        // Bytes that encode back differently would be shown as a text that leads to another name,
        // so they fall through to MacRoman.
        if (cp932Form(*text) == stored)
            return *text;
    }
    return macRomanToUtf8(stored);
}

std::string shownName(std::string_view stored, NameForm form) {
    return form == NameForm::Modern ? modernName(stored) : std::string(stored);
}

namespace {

// The CP932 form of a modern client's text when it can be the stored name.
std::optional<std::string> cp932Candidate(const std::string& text) {
    auto cp932 = cp932Form(text);
    if (!cp932 || !isValidPathElement(*cp932) || modernName(*cp932) != text)
        return std::nullopt;
    return cp932;
}

} // namespace

std::string storedName(std::string_view sent) {
    std::string text = modernTextToUtf8(sent);
    if (auto cp932 = cp932Candidate(text))
        return *cp932;
    return text;
}

std::vector<std::string> storedNameCandidates(std::string_view sent) {
    const std::string text = modernTextToUtf8(sent);
    std::vector<std::string> candidates;
    auto add = [&](std::optional<std::string> name) {
        if (name && isValidPathElement(*name) && modernName(*name) == text &&
            std::find(candidates.begin(), candidates.end(), *name) == candidates.end())
            candidates.push_back(std::move(*name));
    };
    // Same order as storedName, so an existing item is looked for first under the name a new one
    // would get. For ASCII the forms coincide and add keeps one.
    add(cp932Candidate(text));
    add(text);
    add(macRomanForm(text));
    return candidates;
}
