#pragma once

#include <QStringList>
#include <QWidget>

class QCheckBox;
class QPlainTextEdit;
struct ServerConfig;
struct SettingsEdit;

// The automatic-processing page: commands, the login message and the upload reports. Its
// "保存" applies and its "再読み込み" reloads the settings (both handled by the window).
class CTabPage7 : public QWidget {
    Q_OBJECT
public:
    explicit CTabPage7(QWidget* parent = nullptr);

    void fill(const ServerConfig& config);
    void read(SettingsEdit& edit, QStringList& refusals) const;

signals:
    void applyRequested();
    void reloadRequested();

private:
    // A guest choice makes sense only under the switch it refines.
    void applyEnablingRules();

    QCheckBox *mCommands, *mGuestCommands, *mLoginPm, *mGuestPm, *mUpNews, *mUpChat;
    QPlainTextEdit* mLoginMessage;
};
