#pragma once

#include "TextPage.h"

// The ban list page: one pattern a line, "*" for any text.
class CTabPage5 : public TextPage {
    Q_OBJECT
public:
    CTabPage5(ServerLink& link, Prompter& prompter, QWidget* parent = nullptr);
    void reload() override;
    void save() override;
};
