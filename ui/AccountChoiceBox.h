#pragma once

#include "AccountChoiceModel.h"

#include <QComboBox>
#include <QSize>

class QEvent;
class QShowEvent;

// A combo box of the store's accounts over an AccountChoiceModel. Qt sizes a combo
// box by laying out the text of every row, about 25 ms a thousand; past a few
// hundred rows this one lays out only the longest texts, among which the widest
// is for any real list of labels. As Qt's, the size is taken at the first show.
class AccountChoiceBox : public QComboBox
{
    Q_OBJECT
public:
    AccountChoiceBox(AccountChoiceModel::TextOf textOf, AccountChoiceModel::Key key, QWidget* parent = nullptr);

    // `fixed` rows, then one row per account, in place of every row.
    void setChoices(const QList<WalletAccount>& accounts, const QList<AccountChoiceModel::Fixed>& fixed = {});

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QSize longestRowsHint() const;

    AccountChoiceModel* choices = nullptr;
    mutable QSize measured;
    bool shownOnce = false;
};
