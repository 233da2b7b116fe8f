#pragma once

#include "TextPage.h"

// The agreement page: the agreement file as clients are shown it (CR line ends), saved whole.
class CTabPage3 : public TextPage {
    Q_OBJECT
public:
    CTabPage3(ServerLink& link, Prompter& prompter, QWidget* parent = nullptr);
    void reload() override;
    void save() override;
};
