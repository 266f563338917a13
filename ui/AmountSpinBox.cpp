#include "AmountSpinBox.h"

#include "Money.h"

#include <QLineEdit>
#include <QLocale>

AmountSpinBox::AmountSpinBox(QWidget* parent)
    : QDoubleSpinBox(parent)
{
    setLocale(QLocale::c());
    setDecimals(Money::kMaxDecimals);
    setMinimum(0.000000001);
    setMaximum(1e9);
    setSuffix(QStringLiteral(" QVL"));
    reported = cleanText();
    // The editor's textChanged covers typing; a value set or stepped refreshes
    // the editor with its signals blocked and reports through valueChanged.
    connect(lineEdit(), &QLineEdit::textChanged, this, &AmountSpinBox::noteTyping);
    connect(this, &QDoubleSpinBox::valueChanged, this, &AmountSpinBox::noteValue);
}

void AmountSpinBox::noteTyping()
{
    holding = !acceptable(cleanText());
    heldValue = value();
    noteText();
}

void AmountSpinBox::noteValue()
{
    // Another figure was set: it replaces the refused text (already redrawn).
    if (holding && value() != heldValue)
        holding = false;
    noteText();
}

void AmountSpinBox::noteText()
{
    const QString text = cleanText();
    if (text == reported)
        return;
    reported = text;
    emit amountTextChanged();
}

void AmountSpinBox::setUnits(qint64 units)
{
    holding = false;
    exact = Money::format(static_cast<quint64>(qMax<qint64>(units, 0)));
    setValue(QLocale::c().toDouble(exact));
    exact.clear();
    // The same double with other text (a refused entry replaced) emits nothing itself.
    noteText();
}

QString AmountSpinBox::stripped(const QString& input) const
{
    QString text = input;
    if (!suffix().isEmpty() && text.endsWith(suffix()))
        text.chop(suffix().size());
    return text.trimmed();
}

bool AmountSpinBox::acceptable(const QString& text) const
{
    const Money::ParseResult parsed = Money::parse(text);
    if (!parsed.ok)
        return false;
    const double figure = QLocale::c().toDouble(Money::format(static_cast<quint64>(parsed.units)));
    return figure >= minimum() && figure <= maximum();
}

// Only a figure the box can hold is taken as its value; anything else stays
// Intermediate, so it may be typed but is never interpreted.
QValidator::State AmountSpinBox::validate(QString& input, int& pos) const
{
    Q_UNUSED(pos);
    return acceptable(stripped(input)) ? QValidator::Acceptable : QValidator::Intermediate;
}

// The base box drops group separators ("1,5" would become 15): nothing is mended.
void AmountSpinBox::fixup(QString& input) const
{
    Q_UNUSED(input);
}

QString AmountSpinBox::textFromValue(double value) const
{
    // Leaving the field redraws the value it had: the refused text stays instead.
    if (holding && value == heldValue)
        return cleanText();
    for (const QString& candidate : {exact, cleanText()}) {
        const Money::ParseResult parsed = Money::parse(candidate);
        if (!parsed.ok)
            continue;
        const QString text = Money::format(static_cast<quint64>(parsed.units));
        if (QLocale::c().toDouble(text) == value)
            return text;
    }
    return QDoubleSpinBox::textFromValue(value);
}

void AmountSpinBox::stepBy(int steps)
{
    if (holding)
        return;
    QDoubleSpinBox::stepBy(steps);
}

QAbstractSpinBox::StepEnabled AmountSpinBox::stepEnabled() const
{
    return holding ? StepNone : QDoubleSpinBox::stepEnabled();
}
