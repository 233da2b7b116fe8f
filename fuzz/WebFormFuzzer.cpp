// The web form reader on any query or body: every variable has a name, decoding never makes
// text longer, reading what an encoder made of the variables gives them back, and the settings
// form read from them puts no line break or NUL into a one-line setting of the profile, no
// level out of range, and no line end into a broadcast.
#include "config/ServerConfig.h"
#include "web/ConfigForm.h"
#include "web/FormReader.h"
#include "web/FormValues.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::string encoded(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool breaksALine(const std::optional<std::string>& setting) {
    return setting && setting->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    FormValues form;
    readUrlEncoded(text, form);

    size_t decodedBytes = 0;
    std::string again;
    for (const auto& [name, value] : form.all()) {
        if (name.empty())
            __builtin_trap();
        decodedBytes += name.size() + value.size();
        again += (again.empty() ? "" : "&") + encoded(name) + "=" + encoded(value);
    }
    if (decodedBytes > size)
        __builtin_trap();
    FormValues reread;
    readUrlEncoded(again, reread);
    if (reread.all() != form.all())
        __builtin_trap();

    static const ServerConfig shown;
    ConfigFormResult result = readConfigForm(form, shown);
    const ConfigEdit& edit = result.edit;
    for (const auto* setting : {&edit.name, &edit.description, &edit.filesPath, &edit.agreePath,
                                &edit.newsPath, &edit.accountDirPath, &edit.logPath,
                                &edit.dbAddress, &edit.dbUser, &edit.dbPassword, &edit.dbName})
        if (breaksALine(*setting))
            __builtin_trap();
    if (edit.trackers)
        for (const TrackerEntry& tracker : *edit.trackers)
            if (tracker.address.empty() || breaksALine(tracker.address) ||
                breaksALine(tracker.pass))
                __builtin_trap();
    if (edit.socksDetect && *edit.socksDetect > 2)
        __builtin_trap();

    if (const std::string* message = form.find("message"))
        if (std::optional<std::string> wire = wireTextOf(*message);
            wire && wire->find('\n') != std::string::npos)
            __builtin_trap();
    return 0;
}
