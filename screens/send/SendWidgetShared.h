// Helpers the SendWidget sources share; no other file includes this.
#pragma once

#include "AmountSpinBox.h"

#include <limits>

namespace SendWidgetShared {

constexpr qint64 kMaxSigned = std::numeric_limits<qint64>::max();

// Every QVL spin box of this screen is an AmountSpinBox.
inline AmountSpinBox* qvl(QDoubleSpinBox* spin)
{
    return static_cast<AmountSpinBox*>(spin);
}

inline qint64 toSigned(quint64 amount)
{
    return amount > static_cast<quint64>(kMaxSigned) ? kMaxSigned : static_cast<qint64>(amount);
}

} // namespace SendWidgetShared
