#include "CTabPage3.h"

#include "ServerLink.h"
#include "storage/AtomicFile.h"
#include "storage/Log.h"
#include "storage/TextFile.h"

#include <cerrno>

CTabPage3::CTabPage3(ServerLink& link, Prompter& prompter, QWidget* parent)
    : TextPage(link, prompter, 1011, 1000, 1012, parent) {}

void CTabPage3::reload() {
    std::string bytes;
    readWholeFile(mLink.settings().agreePath, bytes); // a missing file shows as empty
    showBytes(toCarriageReturns(bytes));
}

void CTabPage3::save() {
    std::optional<std::string> bytes = pageBytes();
    if (!bytes)
        return;
    // A failed write leaves the old file and the page's text as they were.
    if (!writeFileAtomically(mLink.settings().agreePath, *bytes)) {
        logError("TabPage3", __LINE__, "error saving agreement file: %s", errorText(errno).c_str());
        return;
    }
    markSaved(std::move(*bytes));
}
