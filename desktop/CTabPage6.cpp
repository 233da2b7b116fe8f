/*
 * Edits the rate table and its switch, which are stored together through one settings change.
 */
#include "CTabPage6.h"

#include "Controls.h"
#include "ServerLink.h"
#include "storage/TextFile.h"

#include <QCheckBox>
#include <QVBoxLayout>

CTabPage6::CTabPage6(ServerLink& link, Prompter& prompter, QWidget* parent)
    : TextPage(link, prompter, 1015, 1013, 1014, parent) {
    mUseRate = makeCheck(QStringLiteral("レートを有効にする"), 1020, this);
    pageLayout()->addWidget(mUseRate);
}

void CTabPage6::reload() {
    const ServerConfig& config = mLink.settings();
    showBytes(config.rateTableText);
    mUseRate->setChecked(config.useRate);
}

void CTabPage6::save() {
    std::optional<std::string> text;
    // The switch can be saved without touching the text. If edited text gives no bytes, the save
    // stops before any setting changes.
    if (edited()) {
        text = pageBytes();
        if (!text)
            return;
    }
    const bool useRate = mUseRate->isChecked();
    // Unedited, the settings keep their own text; edited, it takes CR LF line ends there.
    bool saved = mLink.changeSettings([&](ServerConfig& config) {
        if (text)
            config.rateTableText = fromDiskText(*text);
        config.useRate = useRate;
    });
    if (!saved) {
        warn(QStringLiteral("レート設定を保存できませんでした。"));
        return;
    }
    // Moved only now, because the callback above reads text by reference.
    if (text)
        markSaved(std::move(*text));
}
