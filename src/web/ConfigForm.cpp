/*
 * Turns the posted configuration form into a set of changes and lays that set onto a
 * configuration. readConfigForm compares the posted values with the shown configuration and fills
 * only the differences into a ConfigEdit; applyConfigEdit copies what is filled. Both walk the
 * same two tables, so a setting added there is read and applied alike, while password, port,
 * detection level, checkbox and trackers are handled one by one in both. The field names must
 * match those that configPage writes.
 */
#include "web/ConfigForm.h"

#include "protocol/Charset.h"
#include "web/WebPages.h"

#include <algorithm>
#include <stdexcept>

namespace {

bool isBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int digitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // Larger than each base in use, so the digit loop of formInteger stops at such a character.
    return 99;
}

// The CP932 form of a posted text, or none when it has none or breaks a one-line setting.
std::optional<std::string> cp932Of(std::string_view utf8, bool oneLine) {
    if (utf8.find('\0') != std::string_view::npos)
        return std::nullopt;
    if (oneLine && utf8.find_first_of("\r\n") != std::string_view::npos)
        return std::nullopt;
    // toCP932 reports a text it cannot express by throwing; here that becomes none, and
    // readConfigForm puts the field's name into refused.
    try {
        return toCP932(utf8);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Ties a form field to the members that hold its text in the configuration and in the edit. Both
// pointers of a row must mean the same setting, or a change would land in another one.
struct TextField {
    const char* formName;
    std::string ServerConfig::*setting;
    std::optional<std::string> ConfigEdit::*edit;
};

const TextField kTextFields[] = {
    {"serverName", &ServerConfig::name, &ConfigEdit::name},
    {"serverDescription", &ServerConfig::description, &ConfigEdit::description},
    {"rootPath", &ServerConfig::filesPath, &ConfigEdit::filesPath},
    {"agreementPath", &ServerConfig::agreePath, &ConfigEdit::agreePath},
    {"newsPath", &ServerConfig::newsPath, &ConfigEdit::newsPath},
    {"accountsPath", &ServerConfig::accountDirPath, &ConfigEdit::accountDirPath},
    {"logsPath", &ServerConfig::logPath, &ConfigEdit::logPath},
    {"databaseAddress", &ServerConfig::dbAddress, &ConfigEdit::dbAddress},
    {"databaseUser", &ServerConfig::dbUser, &ConfigEdit::dbUser},
    {"databaseName", &ServerConfig::dbName, &ConfigEdit::dbName},
};

// Numbers kept as the form shows them times scale (minutes in the form, seconds kept).
struct NumberField {
    const char* formName;
    uint32_t ServerConfig::*setting;
    std::optional<uint32_t> ConfigEdit::*edit;
    // 1 where the form uses the kept unit. Never 0, since readConfigForm divides by it.
    uint32_t scale;
};

const NumberField kNumberFields[] = {
    {"maxUsers", &ServerConfig::maxUsers, &ConfigEdit::maxUsers, 1},
    {"maxDownloads", &ServerConfig::maxDownloads, &ConfigEdit::maxDownloads, 1},
    {"maxUploads", &ServerConfig::maxUploads, &ConfigEdit::maxUploads, 1},
    {"idleTimeout", &ServerConfig::idleTime, &ConfigEdit::idleTime, 60},
    {"banTimeout", &ServerConfig::banTime, &ConfigEdit::banTime, 60},
    {"dirPermissions", &ServerConfig::dirPermissions, &ConfigEdit::dirPermissions, 1},
    {"filePermissions", &ServerConfig::filePermissions, &ConfigEdit::filePermissions, 1},
};

// An optional holding an empty string, 0 or false still counts as a change; only one without a
// value leaves the setting alone.
template <class T> void setIf(T& setting, const std::optional<T>& value) {
    if (value)
        setting = *value;
}

} // namespace

// For example, "0755" gives 493, " 0x1F" gives 31, "12ab" gives 12 and "-5" gives 0.
uint32_t formInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    unsigned base = 10;
    if (i < text.size() && text[i] == '0') {
        base = 8;
        // The prefix counts only with a hexadecimal digit behind it: "0xg" stays octal and reads
        // as its leading 0.
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            digitValue(text[i + 2]) < 16) {
            base = 16;
            i += 2;
        }
    }
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        int d = digitValue(text[i]);
        if (d >= static_cast<int>(base))
            break;
        // Capping at every step keeps the next value * base + d far inside 64 bits, however many
        // digits follow.
        value = std::min<uint64_t>(value * base + static_cast<unsigned>(d), UINT32_MAX);
    }
    return negative ? 0 : static_cast<uint32_t>(value);
}

std::vector<TrackerEntry> formTrackerList(std::string_view text) {
    std::vector<TrackerEntry> trackers;
    size_t start = 0;
    while (start < text.size()) {
        // The search runs on CP932 bytes. The second byte of a double-byte character is 0x40 or
        // above, so it is never mistaken for a line end or, below, for a colon.
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        std::vector<std::string_view> pieces;
        size_t from = 0;
        while (from <= line.size()) {
            size_t colon = std::min(line.find(':', from), line.size());
            // Skips empty pieces, so "host::secret" still yields host and secret.
            if (colon > from)
                pieces.push_back(line.substr(from, colon - from));
            from = colon + 1;
        }
        if (pieces.empty())
            pieces.push_back(line);
        TrackerEntry entry{std::string(pieces[0]), {}};
        if (pieces.size() > 1)
            entry.pass = std::string(pieces[1]);
        trackers.push_back(std::move(entry));
    }
    return trackers;
}

ConfigFormResult readConfigForm(const FormValues& form, const ServerConfig& shown) {
    ConfigFormResult result;
    ConfigEdit& edit = result.edit;

    for (const TextField& f : kTextFields) {
        const std::string* posted = form.find(f.formName);
        // Compares in UTF-8, converted the same way as for the page, so equality means the field
        // came back as it was shown.
        if (!posted || *posted == cp932ToUtf8(shown.*f.setting))
            continue;
        if (auto bytes = cp932Of(*posted, true))
            edit.*f.edit = std::move(*bytes);
        else
            result.refused.emplace_back(f.formName);
    }
    // Kept out of the table because the page always shows this field blank: a comparison with the
    // setting would tell nothing. Blank therefore means unchanged, and the form cannot set an
    // empty password.
    if (const std::string* posted = form.find("databasePassword"); posted && !posted->empty()) {
        if (auto bytes = cp932Of(*posted, true))
            edit.dbPassword = std::move(*bytes);
        else
            result.refused.emplace_back("databasePassword");
    }

    for (const NumberField& f : kNumberFields) {
        const std::string* posted = form.find(f.formName);
        if (!posted)
            continue;
        uint32_t value = formInteger(*posted);
        // Compares in the form's unit, so a remainder the form cannot show survives. An idleTime
        // of 90 seconds is shown as 1; a posted 1 leaves the 90, while a posted 2 stores 120.
        if (value == shown.*f.setting / f.scale)
            continue;
        edit.*f.edit =
            static_cast<uint32_t>(std::min<uint64_t>(uint64_t{value} * f.scale, UINT32_MAX));
    }
    if (const std::string* posted = form.find("serverPort")) {
        // Capped before the cast: 70000 becomes 65535, where the cast alone would give 4464.
        auto port = static_cast<uint16_t>(std::min<uint32_t>(formInteger(*posted), UINT16_MAX));
        if (port != shown.port)
            edit.port = port;
    }
    if (const std::string* posted = form.find("socksDetectLevel")) {
        // Off, Report and Ban are all there is; anything above is Ban.
        auto level = static_cast<uint8_t>(std::min<uint32_t>(formInteger(*posted), 2));
        if (level != shown.socksDetect)
            edit.socksDetect = level;
    }

    const std::string* readOnly = form.find("databaseReadOnly");
    // The page's checkbox sends the value 1; an absent field or another number counts as unticked.
    bool ticked = readOnly && formInteger(*readOnly) == 1;
    if (ticked != shown.dbReadOnly)
        edit.dbReadOnly = ticked;

    if (const std::string* posted = form.find("trackerList");
        posted && *posted != cp932ToUtf8(trackerListText(shown.trackers))) {
        if (auto bytes = cp932Of(*posted, false))
            edit.trackers = formTrackerList(*bytes);
        else
            result.refused.emplace_back("trackerList");
    }
    return result;
}

// Changes nothing but the settings the edit holds, so values that changed in config since the form
// was shown stay unless the edit names them.
void applyConfigEdit(ServerConfig& config, const ConfigEdit& edit) {
    for (const TextField& f : kTextFields)
        setIf(config.*f.setting, edit.*f.edit);
    setIf(config.dbPassword, edit.dbPassword);
    for (const NumberField& f : kNumberFields)
        setIf(config.*f.setting, edit.*f.edit);
    setIf(config.port, edit.port);
    setIf(config.socksDetect, edit.socksDetect);
    setIf(config.dbReadOnly, edit.dbReadOnly);
    setIf(config.trackers, edit.trackers);
}
