#include "AccountChoiceBox.h"

#include <QEvent>
#include <QFontMetrics>
#include <QListView>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QtMath>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Up to this many rows every text is measured, as Qt does; past it only the longest.
constexpr int kMeasuredAll = 256;
constexpr int kMeasuredLongest = 64;

} // namespace

AccountChoiceBox::AccountChoiceBox(AccountChoiceModel::TextOf textOf, AccountChoiceModel::Key key, QWidget* parent)
    : QComboBox(parent)
{
    choices = new AccountChoiceModel(textOf, key, this);
    choices->setObjectName(QStringLiteral("choices"));
    setModel(choices);   // the combo box deletes the model it made for itself
    // The open list sizes its rows from one of them, not from each of thousands.
    if (auto* list = qobject_cast<QListView*>(view()))
        list->setUniformItemSizes(true);
}

void AccountChoiceBox::setChoices(const QList<WalletAccount>& accounts, const QList<AccountChoiceModel::Fixed>& fixed)
{
    choices->setChoices(accounts, fixed);
}

QSize AccountChoiceBox::sizeHint() const
{
    if (!measured.isValid())
        measured = count() > kMeasuredAll ? longestRowsHint() : QComboBox::sizeHint();
    return measured;
}

QSize AccountChoiceBox::minimumSizeHint() const
{
    // Qt measures every row for this one too.
    return count() > kMeasuredAll ? sizeHint() : QComboBox::minimumSizeHint();
}

void AccountChoiceBox::showEvent(QShowEvent* event)
{
    if (!shownOnce)
        measured = QSize();
    shownOnce = true;
    QComboBox::showEvent(event);
}

void AccountChoiceBox::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        measured = QSize();
    QComboBox::changeEvent(event);
}

// Qt's own sum for a combo box without icons, over the longest texts alone.
QSize AccountChoiceBox::longestRowsHint() const
{
    std::vector<std::pair<qsizetype, int>> lengths;
    lengths.reserve(static_cast<size_t>(count()));
    for (int row = 0; row < count(); ++row)
        lengths.emplace_back(itemText(row).size(), row);
    const auto end = lengths.begin() + std::min<qsizetype>(kMeasuredLongest, qsizetype(lengths.size()));
    std::partial_sort(lengths.begin(), end, lengths.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const QFontMetrics& metrics = fontMetrics();
    int width = 0;
    for (auto it = lengths.begin(); it != end; ++it)
        width = std::max(width, metrics.boundingRect(itemText(it->second)).width());
    QSize size(width, std::max(qCeil(QFontMetricsF(metrics).height()), 14) + 2);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return style()->sizeFromContents(QStyle::CT_ComboBox, &option, size, this);
}
