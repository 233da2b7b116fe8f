// What the configuration form changes: the posted form read against the configuration it was
// shown from, and the change laid onto the running configuration.
#pragma once

#include "config/ServerConfig.h"
#include "web/FormValues.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An integer as the form's number fields read it: leading blanks and a sign, then automatic
// base ("0x" hexadecimal, "0" octal, else decimal), up to the first character that does not
// fit; no digits give 0. Too large saturates at 4294967295 and a negative number at 0: a value
// never wraps round.
uint32_t formInteger(std::string_view text);

// The tracker list from the form's text: one entry per non-empty line (CR LF, LF and CR end a
// line), cut at ":" with empty pieces skipped; the first piece is the address, the second the
// password, further ones are ignored. A line of colons alone is its own address.
std::vector<TrackerEntry> formTrackerList(std::string_view text);

// The settings a form post changes; an empty field leaves its setting as it is. Texts are CP932.
struct ConfigEdit {
    std::optional<std::string> name, description, filesPath, agreePath, newsPath, accountDirPath,
        logPath, dbAddress, dbUser, dbPassword, dbName;
    std::optional<uint16_t> port;
    std::optional<uint32_t> maxUsers, maxDownloads, maxUploads, idleTime, banTime, dirPermissions,
        filePermissions;
    std::optional<uint8_t> socksDetect;
    std::optional<bool> dbReadOnly;
    std::optional<std::vector<TrackerEntry>> trackers;

    bool operator==(const ConfigEdit&) const = default;
};

struct ConfigFormResult {
    ConfigEdit edit;
    // Form names whose value could not be taken (no CP932 form, or a line break in a
    // one-line setting): those settings stay as they were.
    std::vector<std::string> refused;
};

// Reads a posted form (UTF-8) against shown, the configuration the form was filled from. A
// field that is absent, or that reads as what the form shows for it, changes nothing, so a
// setting the operator did not touch keeps its exact bytes. The checkbox is the exception the
// browser forces: absent means unticked.
ConfigFormResult readConfigForm(const FormValues& form, const ServerConfig& shown);

// Lays the edit onto config.
void applyConfigEdit(ServerConfig& config, const ConfigEdit& edit);
