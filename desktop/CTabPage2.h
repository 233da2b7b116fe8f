#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <string>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
struct ServerConfig;
struct SettingsEdit;

// The settings page: name, description, port, limits, speeds, paths, trackers and the
// greeting rule. Its "設定" applies, its "キャンセル" reloads (both handled by the window).
class CTabPage2 : public QWidget {
    Q_OBJECT
public:
    explicit CTabPage2(QWidget* parent = nullptr);

    // Shows config, every control unedited.
    void fill(const ServerConfig& config);
    // Adds what the page holds to edit; a field that cannot be taken adds its refusal text.
    void read(SettingsEdit& edit, QStringList& refusals) const;

signals:
    void applyRequested();
    void cancelRequested();

private:
    QLineEdit *mName, *mDescription, *mPort, *mMaxUsers, *mMaxDownloads, *mMaxUploads,
        *mDownloadSpeed, *mUploadSpeed, *mFilesPath, *mAgreePath, *mNewsPath, *mAccountDirPath,
        *mLogPath;
    QPlainTextEdit* mTrackers;
    QCheckBox* mGreeting;
};

// Helpers the settings pages share: a text field's CP932 bytes when it was edited (a field
// that CP932 cannot hold adds a refusal naming label), and a number field's value (a value
// out of its range adds a refusal).
std::optional<std::string> convertedOrRefused(std::optional<std::string> bytes,
                                              const QString& label, QStringList& refusals);
std::optional<std::string> editedText(const QLineEdit& field, const QString& label,
                                      QStringList& refusals);
std::optional<std::string> editedLines(const QPlainTextEdit& field, const QString& label,
                                       QStringList& refusals);
uint32_t numberValue(const QLineEdit& field, const QString& label, QStringList& refusals);
