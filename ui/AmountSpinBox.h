#pragma once

#include <QDoubleSpinBox>

class QLineEdit;

// A QVL spin box whose text, not its double, is the amount. Any text may stand
// while it is typed, so the form's parser can say what is wrong with it, and a
// reformat keeps the digits as typed (a double holds only about 15 of them).
class AmountSpinBox : public QDoubleSpinBox
{
    Q_OBJECT

public:
    explicit AmountSpinBox(QWidget* parent = nullptr);

    // Shows exactly these base units (clamped to the box's range).
    void setUnits(qint64 units);
    QLineEdit* editor() const { return lineEdit(); }

    QValidator::State validate(QString& input, int& pos) const override;
    QString textFromValue(double value) const override;

signals:
    // The amount's text changed, whatever changed it: typing (also text the
    // box cannot interpret), setValue(), setUnits(), the arrows or Up/Down.
    void amountTextChanged();

private:
    void noteText();

    QString exact;
    QString reported;
};
