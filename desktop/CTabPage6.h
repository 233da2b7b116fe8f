#pragma once

#include "TextPage.h"

class QCheckBox;

// The rate page: the rate table text and whether ratios are on, saved with the settings.
class CTabPage6 : public TextPage {
    Q_OBJECT
public:
    CTabPage6(ServerLink& link, Prompter& prompter, QWidget* parent = nullptr);
    void reload() override;
    void save() override;

private:
    QCheckBox* mUseRate;
};
