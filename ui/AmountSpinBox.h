#pragma once

#include <QDoubleSpinBox>

class QLineEdit;

// A QVL spin box whose text, not its double, is the amount. Any text may stand
// while it is typed, so the form's parser can say what is wrong with it, and a
// reformat keeps the digits as typed (a double holds only about 15 of them).
// A text the parser refuses (or outside the box's range) stays as typed: leaving
// the field, Enter and the arrows never turn it into another figure, and the
// arrows do nothing until the text is a figure again.
class AmountSpinBox : public QDoubleSpinBox
{
    Q_OBJECT

public:
    explicit AmountSpinBox(QWidget* parent = nullptr);

    // Shows exactly these base units (clamped to the box's range).
    void setUnits(qint64 units);
    QLineEdit* editor() const { return lineEdit(); }
    // True while the text is no figure the box can hold.
    bool holdsRefusedText() const { return holding; }

    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
    QString textFromValue(double value) const override;
    void stepBy(int steps) override;

signals:
    // The amount's text changed, whatever changed it: typing (also text the
    // box cannot interpret), setValue(), setUnits(), the arrows or Up/Down.
    void amountTextChanged();

protected:
    StepEnabled stepEnabled() const override;

private:
    void noteTyping();
    void noteValue();
    void noteText();
    bool acceptable(const QString& text) const;
    QString stripped(const QString& input) const;

    QString exact;
    QString reported;
    // A refused text stands; heldValue is the value it stands over, so a value set
    // from outside (another figure) replaces it.
    bool holding = false;
    double heldValue = 0;
};
