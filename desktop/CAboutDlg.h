#pragma once

#include <QDialog>

// The about box: the program icon, the version and the platform it runs on.
class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

// The program icon, drawn rather than loaded so that the program needs no files beside it.
QIcon programIcon();
