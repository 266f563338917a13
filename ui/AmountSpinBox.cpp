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
    connect(lineEdit(), &QLineEdit::textChanged, this, &AmountSpinBox::noteText);
    connect(this, &QDoubleSpinBox::valueChanged, this, &AmountSpinBox::noteText);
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
    exact = Money::format(static_cast<quint64>(qMax<qint64>(units, 0)));
    setValue(QLocale::c().toDouble(exact));
    exact.clear();
    // The same double with other text (a refused entry replaced) emits nothing itself.
    noteText();
}

QValidator::State AmountSpinBox::validate(QString& input, int& pos) const
{
    const QValidator::State state = QDoubleSpinBox::validate(input, pos);
    return state == QValidator::Invalid ? QValidator::Intermediate : state;
}

QString AmountSpinBox::textFromValue(double value) const
{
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
